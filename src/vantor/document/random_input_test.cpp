// Random inputs through the text form, the binary form, expressions, templates and
// documents: every one must end, not only not crash. Each kind runs its cases one after
// another on a worker thread; a case still running after kLimit is taken as endless and
// fails the whole test with its input. Seeds are fixed, so a failure repeats.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "qarn/binary.h"
#include "qarn/calls.h"
#include "qarn/eval.h"
#include "qarn/expression.h"
#include "qarn/template.h"
#include "qarn/text.h"
#include "vantor/document/document.h"

namespace vantor::document {
namespace {

using qarn::Graph;
using qarn::Value;

// Far beyond what any case needs, also under sanitizers on a loaded machine: a case that
// takes this long does not end.
constexpr auto kLimit = std::chrono::seconds(60);

// Runs one(i) for i in [0, count) on a worker; ends the process with the input of a case
// that does not end.
void runAll(const char* kind, int count, const std::function<std::string(int)>& input,
            const std::function<void(const std::string&)>& one) {
  std::mutex mu;
  std::string current;
  std::atomic<int> done{0};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    for (int i = 0; i < count; ++i) {
      std::string in = input(i);
      {
        std::lock_guard lock(mu);
        current = in;
      }
      one(in);
      done = i + 1;
    }
    finished = true;
  });
  int seen = 0;
  auto since = std::chrono::steady_clock::now();
  while (!finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int d = done;
    auto now = std::chrono::steady_clock::now();
    if (d != seen) {
      seen = d;
      since = now;
    } else if (now - since > kLimit) {
      std::lock_guard lock(mu);
      std::fprintf(stderr, "%s: case %d did not end within %lld s; input (%zu bytes): %.2000s\n",
                   kind, d, static_cast<long long>(kLimit.count()), current.size(),
                   current.c_str());
      std::fflush(stderr);
      _exit(1);
    }
  }
  worker.join();
}

// Random picks of fragments; now and then one of `repeated` many times over (long chains,
// deep nesting). Loops are never repeated so: nested loops may run as long as they like.
std::string fragments(std::mt19937& rng, const std::vector<std::string>& from, int most,
                      const std::vector<std::string>& repeated) {
  std::string out;
  int n = static_cast<int>(rng() % static_cast<unsigned>(most));
  for (int k = 0; k < n; ++k) {
    if (rng() % 40 == 0) {
      const std::string& f = repeated[rng() % repeated.size()];
      for (int t = static_cast<int>(rng() % 3000); t > 0; --t) out += f;
    } else {
      out += from[rng() % from.size()];
    }
  }
  return out;
}

const std::vector<std::string> kRepeated = {"+1", "(", "[", "x.", "two(", "\"", "$if(", "$(", "!"};

// Clears every node reachable from the roots: inputs may have built reference cycles
// (through Graph operations called by name), which would otherwise never be freed.
void tearDown(std::vector<Graph> roots) {
  std::unordered_set<const void*> seen;
  while (!roots.empty()) {
    Graph g = std::move(roots.back());
    roots.pop_back();
    if (g.isNull() || !seen.insert(g.data().get()).second) continue;
    for (const Graph& c : g.Out()) roots.push_back(c);
    if (auto r = g.This().get<qarn::NodeRef>(); r && r->p) roots.emplace_back(*r);
    g.Clear();
    g.SetThis(Value());
  }
}

// A context with data, a function, and a leaf holding a reference (whose Graph
// operations are callable by name).
Graph newContext() {
  Graph ctx = qarn::FromString(
      "R\n  id 42\n  f edit\n  n 5\nlist\n  a\n  b\n    c 1\nuser\n  name jane\ns 5\n");
  ctx.Add("two").Add(qarn::BindFunction("two", [](std::string a, std::string b) { return a + b; }));
  ctx.Add("ref").MutableOut().push_back(Graph::New(Value(ctx.Node("list").ref())));
  return ctx;
}

const std::vector<std::string> kExpressionFragments = {
    "R", ".", "id", "R.id", "list", "a", "b", "c", "x", "y", "_this", "_len", "_string", "_json",
    "[", "]", "[0]", "[1]", "{", "}", "{0}", "(", ")", ",", "\"", "'", "\"t\"", "1", "-1", "0",
    "2.5", "+", "-", "*", "/", "%", "=", "+=", "==", "!=", "<", ">=", "&&", "||", "!", " ",
    "two(", "two(\"a\",\"b\")", "ref.", "ref.Add(", "ref.Clear()", "ref.Len()", "Copy(", "Set(",
    "Get(", "Node(", "AddNodes(", "Merge(", "Clone()", "Equals(", "x=_this", "a[0]=a._this",
    "x.y=x", "list.b=list", "1+1+1", "\\", "\n", "true", "false", "$", "nosuch(",
};

const std::vector<std::string> kTemplateFragments = {
    "$", "$(", ")", "$if(", "$elseif(", "$else", "$end", "$for(i,", "$for(i,list)", "$break",
    "$x", "$R.id", "$list", "$i", "$i.c", "$(x=1)", "$(x=_this)", "$x._json", "$(ref.Clear())",
    "$(ref.Add(_this))", "$(list=list)", "$(a[0]=a._this)", "text", " ", "\n", "<b>", "\"",
    "$(n=n+1)", "$n", "$(two(", "\"a\"", ",", "1+1+1+1", "R.f==\"edit\"", "$ref.Len()",
};

const std::vector<std::string> kDocumentFragments = {
    "# ", "## ", "#! ", "{#k}", "{!t}", "- ", "  ", "\n", "\n\n", ".nh\n", ".var ", ".csv hv\n",
    "| ", "|| ", "|---|", "```", "{", "}", "> ", "text", "R.id", "x = _this", "x", "a[0] = a._this",
    "ref.Add(_this)", "1+1+1", "\"", "(", ")", "[", "]", "_this", "two(", "DOC(",
};

const std::vector<std::string> kTextFragments = {
    "a", "b c", "  ", "\t", "\n", "\r\n", "\r", "\"", "'", "`", "\\", "\\\"", "\\\\", "# ", "#",
    ",", "(", ")", "x\n  y\n    z", "\"q\n  r\"", "\\\n  block", "\x01", "\xff", "é", "_",
};

TEST(RandomInput, TextAndBinaryFormsEnd) {
  std::mt19937 rng(15);
  runAll("text form", 400, [&](int) { return fragments(rng, kTextFragments, 60, {"  ", "\\", "\"", "x\n  "}); },
         [](const std::string& in) {
           Graph g = qarn::FromString(in);
           (void)g.Show();
           (void)g.JSON();
           (void)g.Html("/x");
           (void)g.Clone();
           qarn::Result<std::string> text = g.CheckedText();
           if (text.ok()) {
             EXPECT_TRUE(qarn::FromString(text.value).Equals(g)) << in;
           }
           // Value-less nodes are transparent in the binary form: its record reads back as
           // itself.
           qarn::Result<std::string> binary = g.CheckedBinary();
           if (binary.ok()) {
             EXPECT_EQ(qarn::FromBinary(binary.value).Binary(), binary.value) << in;
           }
         });
  std::mt19937 bytes(16);
  runAll("binary form", 800,
         [&](int i) {
           std::string in = i % 2 ? std::string("\x01\x47\x00", 3) : std::string();
           size_t n = bytes() % 300;
           for (size_t k = 0; k < n; ++k) {
             // Small levels, zero bytes and chunk markers are the bytes that matter.
             unsigned b = bytes() % 4 == 0 ? bytes() % 256 : bytes() % 6;
             in.push_back(static_cast<char>(b));
           }
           return in;
         },
         [](const std::string& in) {
           Graph g = qarn::FromBinary(in);
           (void)g.Binary();
           (void)g.Text();
         });
}

TEST(RandomInput, ExpressionsEnd) {
  std::mt19937 rng(17);
  runAll("expression", 800, [&](int) { return fragments(rng, kExpressionFragments, 30, kRepeated); },
         [](const std::string& in) {
           Graph ctx = newContext();
           Graph e = qarn::NewExpression(in);
           qarn::Result<Value> r = qarn::Eval(ctx, e);
           (void)qarn::_text(r.value);
           (void)qarn::_int64f(r.value);
           (void)qarn::_boolf(r.value);
           (void)ctx.Text();
           (void)ctx.Get(in);
           (void)ctx.Set(in, Value("v"));
           tearDown({ctx, e});
         });
}

TEST(RandomInput, TemplatesEnd) {
  std::mt19937 rng(18);
  runAll("template", 800, [&](int) { return fragments(rng, kTemplateFragments, 30, kRepeated); },
         [](const std::string& in) {
           Graph ctx = newContext();
           Graph t = qarn::NewTemplate(in);
           (void)qarn::Process(t, ctx);
           tearDown({ctx, t});
         });
}

TEST(RandomInput, DocumentsEnd) {
  std::mt19937 rng(19);
  runAll("document", 1000, [&](int) { return fragments(rng, kDocumentFragments, 30, kRepeated); },
         [](const std::string& in) {
           Graph ctx = newContext();
           Document d = New(in);
           d.Context = ctx;
           (void)Html(d);
           (void)HtmlWithLinks(d, "/b");
           Document s = Part(d, "k");
           (void)Html(s);
           tearDown({ctx, d.g});
         });
}

}  // namespace
}  // namespace vantor::document
