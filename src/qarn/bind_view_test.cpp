/*
 * Checks BindView. A Shelf publishes ShelfView member functions as its own methods, and each call
 * builds a fresh ShelfView from the shelf. The view's constructor bumps shelf.views, so the test
 * can expect exactly one view per successful call. Put changes the shelf's items and a later Count
 * sees the change, which shows the view works on the object itself rather than on a copy.
 */
#include "qarn/bind_view.h"

#include <gtest/gtest.h>

#include "qarn/format.h"

namespace qarn {
namespace {

class Shelf;

// A view made for each call: it sees the object it was made from, and counts itself.
class ShelfView {
 public:
  explicit ShelfView(Shelf& s);
  std::string Label(std::string_view name, int64_t n);
  std::string Count() const;
  std::string Bold(std::string_view text) const { return "<b>" + std::string(text) + "</b>"; }
  void Put(std::string_view item);

 private:
  Shelf& shelf_;
};

class Shelf : public Object {
 public:
  std::string_view typeName() const override { return "Shelf"; }
  // One table, built on first use, is shared by every Shelf.
  const MethodTable& methods() const override {
    static const MethodTable t{{
        BindView<Shelf, &ShelfView::Label>("Label"),
        BindView<Shelf, &ShelfView::Count>("Count"),
        BindView<Shelf, &ShelfView::Bold>("Bold", kMarkup),
        BindView<Shelf, &ShelfView::Put>("Put", kNotFromDocuments),
    }};
    return t;
  }

  std::string title = "shelf";
  std::vector<std::string> items;
  int views = 0;
};

ShelfView::ShelfView(Shelf& s) : shelf_(s) { ++shelf_.views; }
std::string ShelfView::Label(std::string_view name, int64_t n) {
  return Sprintf("%s %s %d", shelf_.title, name, n);
}
std::string ShelfView::Count() const { return Sprintf("%d", shelf_.items.size()); }
void ShelfView::Put(std::string_view item) { shelf_.items.emplace_back(item); }

TEST(BindView, CallsAViewMadeForEachCall) {
  Shelf shelf;
  auto call = [&](std::string_view name, std::vector<Value> args) {
    const Method* m = shelf.methods().find(name);
    EXPECT_NE(m, nullptr) << name;
    return CallMethod(shelf, *m, args);
  };
  struct Case {
    const char* name;
    std::vector<Value> args;
    Value want;
  } cases[] = {
      {.name = "Label", .args = {Value("a"), Value(int64_t{2})}, .want = Value("shelf a 2")},
      {"Label", {Value("b")}, Value("shelf b 0")},
      {"Put", {Value("cup")}, Value()},
      {"Count", {}, Value("1")},
      {"Bold", {Value("x")}, Value(Markup{"<b>x</b>"})},
  };
  int views = 0;
  for (auto& c : cases) {
    // Label given only a name gets n as 0; Put, returning void, gives an empty Value; and Bold,
    // bound with kMarkup, comes back as Markup.
    auto got = call(c.name, c.args);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.errorText();
    EXPECT_TRUE(SameValue(got.value, c.want)) << c.name;
    EXPECT_EQ(shelf.views, ++views) << c.name;
  }
  // A lone integer does not match Label's text parameter. The view count is expected to stay the
  // same, so a refused call makes no view.
  EXPECT_EQ(call("Label", {Value(int64_t{1})}).errorText(), "arguments do not match");
  EXPECT_EQ(shelf.views, views);
  // The kNotFromDocuments flag passed to BindView shows up on the method entry.
  EXPECT_TRUE(shelf.methods().find("Put")->notFromDocuments);
  EXPECT_FALSE(shelf.methods().find("Count")->notFromDocuments);
}

}  // namespace
}  // namespace qarn
