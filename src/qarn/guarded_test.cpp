/*
 * Tests Guarded through a Thrower whose bound methods each throw a different kind of exception, or
 * none. For each method it checks the value returned and the lines logged. It then checks that a
 * template prints nothing for a failed call while a later call in the same template still prints.
 */
#include "qarn/guarded.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "qarn/logging.h"
#include "qarn/testing_objects.h"
#include "qarn/testing.h"

namespace qarn {
namespace {

class Thrower final : public Object {
 public:
  std::string_view typeName() const override { return "Thrower"; }
  const MethodTable& methods() const override {
    // The table is static, so the guarded methods are built once, on first use, and every Thrower
    // shares them.
    static const MethodTable t(Guarded("Thrower", {
                                                      Bind<&Thrower::Text>("Text"),
                                                      Bind<&Thrower::Number>("Number"),
                                                      Bind<&Thrower::Node>("Node"),
                                                      Bind<&Thrower::Nothing>("Nothing"),
                                                      Bind<&Thrower::Fine>("Fine"),
                                                  }));
    return t;
  }
  std::string Text(std::string) const { throw std::runtime_error("bad text"); }
  int64_t Number() const { throw std::bad_alloc(); }
  // An int is not a std::exception, so only the catch-all branch takes it, and the log line reads
  // "unknown failure".
  Graph Node() const { throw 7; }
  void Nothing() const { throw std::out_of_range("range"); }
  std::string Fine(std::string s) const { return "<" + s + ">"; }
};

TEST(Guarded, ExceptionsGiveTheEmptyResultAndALogLine) {
  struct {
    const char* method;
    Value want;
    const char* line;
  } cases[] = {
      {"Text", std::string(), "Thrower.Text: bad text"},
      {"Number", int64_t{0}, "Thrower.Number: std::bad_alloc"},
      {"Node", NodeRef{}, "Thrower.Node: unknown failure"},
      {"Nothing", Value(), "Thrower.Nothing: range"},
      {"Fine", std::string("<a>"), nullptr},
  };
  Thrower t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<Value> args{Value("a")};
    Result<Value> r;
    // LogLines captures only the lines logged during this call. r.ok() holds even for the throwing
    // methods, because Guarded turns each exception into a value.
    auto lines = testing::LogLines([&] { r = CallMethod(t, *t.methods().find(c.method), args); });
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(SameValue(r.value, c.want)) << _string(r.value);
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

TEST(Guarded, TemplatesPrintNothingForAFailedCall) {
  Graph ctx = Graph::New();
  ctx.Add("o").Add(ObjectPtr(std::make_shared<Thrower>()));
  // A sink that drops every line keeps the logged failure out of the test output. The empty sink
  // set afterwards resets it.
  logging::SetSink([](std::string_view) {});
  // Text fails, so nothing prints between the brackets. Fine's "<y>" is escaped for markup output
  // as "&lt;y&gt;".
  EXPECT_EQ(testing::Render("[$o.Text(\"x\")]$o.Fine(\"y\")", ctx), "[]&lt;y&gt;");
  logging::SetSink({});
}

}  // namespace
}  // namespace qarn
