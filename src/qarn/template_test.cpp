#include "qarn/template.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "qarn/budget.h"
#include "qarn/calls.h"
#include "qarn/testing.h"

namespace qarn {
namespace {

using testing::Dump;
using testing::Render;

struct Case {
  std::string tmpl;
  std::string context;  // Qarn text
  std::string want;
};

void renderAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Render(c.tmpl, c.context), c.want);
  }
}

TEST(Template, TextAndOutputPaths) {
  renderAll({
      {"costs 5$\\ each", "", "costs 5$ each"},
      {"costs 5$ each", "", "costs 5 each"},
      {"[$R.id.]", "R\n  id 7", "[7]"},  // the "." is consumed
      {"${R.id}x", "R\n  id 7", "7x"},
      {"${ R.id }x", "R\n  id 7", "7x"},
      {"${R.id", "R\n  id 7", "7"},  // one closing byte, whatever it is
      {"$R", "R\n  id 7\n  f \"a b\"", "id\n  7\nf\n  &#34;a b&#34;"},  // escaped
      {"$R.nosuch|$nosuch|$flag.x", "R\n  id 7\nflag", "||"},
      {"$$|$", "", "|"},
      {"$5", "5 five", "five"},
      {"a\tb\nc\rd\x01hidden $x", "x 1", "a\tb\nc\rd"},
      {"$a[1]$a[5]", "a\n  p\n  q", "q"},
      {"$(x)", "x 1", ""},
      {"$(if)", "if 1", ""},  // a keyword as an expression is a plain path
      {"$n.x", "n 5", ""},
      {"ä$R.id€", "R\n  id 7", "ä7€"},
  });
}

TEST(Template, Expressions) {
  renderAll({
      {"$(R.f=\"\")[$R.f]", "R\n  f print", "[]"},
      {"$(R.f=\"\"\nX", "R\n  f print", "X"},  // the missing ")" takes the line feed
      {"$(m=m+\" [type]\")$m", "", " [type]"},
      {"$(n+=1)$(n+=1)$n", "", "2"},
      {"$(n=5)$(n+=1)$n", "", "6"},
      {"$(s+=1)$s", "s 5", "51"},
      {"$(x=1/0)$x", "", "division by zero"},
      {"$(x=7.0/2)$x|$(x=1000000.0*1)$x|$(x=0.000015*1)$x", "", "3.5|1e+06|1.5e-05"},
      {"$(c=R)$c.id", "R\n  id 7", "7"},
      {"$(x[100000000000]=1)$x._len", "x\n  a", "1"},  // refused, nothing allocated
  });
}

TEST(Template, Conditions) {
  const std::string chain = "$if(a)A$elseif(b)B$else C$end|";
  renderAll({
      {chain, "a true\nb true", "A|"},
      {chain, "a false\nb true", "B|"},
      {chain, "a x\nb 1", " C|"},
      {"$if(a)A$end. $if(a)A$end.", "a true", "A A"},  // "$end." eats the "."
      {"$for(i,l)[$i]$end", "l\n  a\n  b", "a]b]"},  // "[" continues the path
      {"$if(R.color)on$end", "R\n  color true", "on"},
      {"$if(R.color)on$end", "R\n  color True", ""},
      {"$if(R.color)on$end", "R\n  color 1", ""},
      {"$if(n==1)on$end", "n 1", "on"},
      {"$if(1)on$end", "", "on"},
      {"$if(items._len==0)none$else$items._len$end", "items\n  a\n  b", "2"},
      {"$if(R.f!=\"print\")edit$end", "R\n  f view", "edit"},
      {"$if.x body$end after", "x true", " after"},  // no condition: false
      {"$if(a)A$end$if(b)B$else C$end", "a true\nb false", "A C"},
      {"$if(a)one$if(b)two$end three$end four", "a true\nb true", "onetwo three four"},
      {"$if(a)rest of it", "a true", "rest of it"},
      {"x$end y", "", "x"},  // a stray end ends the template
      {"x$end $y$if(a)z$end$for(i,l)$i$end", "a true\ny Y\nl\n  b", "x"},
      {"A$else B$end C", "", "A B C"},  // an else outside a block: no $if held
      {"A$elseif(x)B$else C$end D$end E", "", "A C D"},
      {"x$if(a)y$elseif(b)z$end$else q$end r", "a true", "xy r"},  // the $if held
      {"${if(a)}A${end}", "a true", "A"},
  });
}

TEST(Template, Loops) {
  renderAll({
      {"$for(i,list)<$i>$end", "list\n  a\n  b", "<a><b>"},
      {"$for(i,list)<$i>$end", "list\n  a", ""},  // one leaf child: simplified away
      {"$for(i,list)<$i[0].x>|$i.x$end", "list\n  e\n    x 1", "<1>|"},
      {"$for(i,list)<$i>$end", "list", ""},
      {"$for(i,nosuch.x)<$i>$end", "list", ""},
      {"$for(i,a[2])<$i>$end", "a\n  p\n  q\n  r\n    r1\n    r2", "<r1><r2>"},
      {"$for(i,list)<$i[0][0]>$end", "list\n  a 1\n  b 2", "<1><2>"},
      {"$for(i,list)<$i[0]>$end", "list\n  a 1\n  b 2", "<a\n  1><b\n  2>"},
      {"$for(i,list)$i$end", "list\n  a 1\n  b", "a\n  1b"},
      // $break in an $if body ends that body only
      {"$for(i,list)$if(i==\"b\")$break<no>$end<$i>$end", "list\n  a\n  b\n  c",
       "<a><b><c>"},
      {"$for(i,list)<$i>$if(i==\"b\")X$else$break<no>$end$end", "list\n  b\n  c",
       "<b>X<c>"},
      {"$for(i,list)<$i>$break$end", "list\n  a\n  b", "<a>"},
      {"$for(i,x)$for(j,y)$i$j $end$end", "x\n  1\n  2\ny\n  a\n  b", "1a 1b 2a 2b "},
      {"$break tail", "", ""},
  });
}

TEST(Template, LoopVariableReplacesContextNames) {
  Graph ctx = FromString("title old\nlist\n  a\n  b\ntitle other");
  EXPECT_EQ(Render("$for(title,list)$title,$end|$title", ctx), "a,b,|b");
  EXPECT_EQ(Dump(ctx), "list(a b) title(b)");
  // The element itself, not a copy: assignments through the variable change the list.
  ctx = FromString("list\n  e\n    x 1");
  Render("$for(i,list)$(i.e.x=2)$end", ctx);
  EXPECT_EQ(ctx.Get("list.e.x").String(), "2");
}

// Objects and functions the way pages see them.
class Page : public Object {
 public:
  std::string_view typeName() const override { return "Page"; }
  const MethodTable& methods() const override {
    static const MethodTable t{{
        Bind<&Page::ContainsTag>("ContainsTag"),
        Bind<&Page::Title>("Title"),
        Bind<&Page::Title>("Heading", kMarkup),
        Bind<&Page::Fail>("Fail"),
    }};
    return t;
  }
  bool ContainsTag(Graph tags, std::string tag) {
    for (const auto& t : tags.Strings())
      if (t == tag) return true;
    return false;
  }
  std::string Title(Graph item) { return "<" + item.Get("x1").String() + ">"; }
  std::string Fail() { throw std::runtime_error("inside"); }
};

class TemplateCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = FromString("header \"<h>$R.id</h>\"\nloop \"$T(_this,loop)\"\nR\n  id 7\n"
                     "ritem\n  tags\n    class\n    safety\n  x1 Pump");
    ctx.Add("fa").Add(ObjectPtr(std::make_shared<Page>()));
    ctx.Add("T").Add(BindFunction("T", [](const EvalOptions& o, Graph context,
                                          std::string text) -> Result<Markup> {
      Result<std::string> out = Process(NewTemplate(text), context, o);
      if (!out.ok()) return *out.error;
      return Markup{std::move(out.value)};
    }));
  }
  Graph ctx;
};

TEST_F(TemplateCalls, FragmentsMethodsAndFailures) {
  struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"$T(_this,header)", "<h>7</h>"},
      {"$fa.ContainsTag(ritem.tags,\"class\")", "true"},
      {"$fa.ContainsTag(ritem.tags,\"x\")", "false"},
      {"$if(fa.ContainsTag(ritem.tags,\"class\")==\"true\")yes$end", "yes"},
      {"$fa.Title(ritem)", "&lt;Pump&gt;"},  // a method's text is no markup
      {"$fa.Heading(ritem)", "<Pump>"},       // unless the method is bound as a producer
      {"[$fa.Nosuch(1)]", "[]"},
      {"[$T(header)]", "[]"},  // the count failure prints nothing
      {"[$T(_this,loop)]", "[]"},  // nesting capped: an error result, printed empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Render(c.tmpl, ctx), c.want);
  }
}

TEST_F(TemplateCalls, ExceptionsOfCalledCodePropagate) {
  Graph tmpl = NewTemplate("before $fa.Fail() after");
  EXPECT_THROW((void)Process(tmpl, ctx), std::runtime_error);
  // The nesting count is restored after the unwinding.
  EXPECT_EQ(Render("$T(_this,header)", ctx), "<h>7</h>");
}

// Values are escaped for HTML and XML as they are printed, whatever the page around them
// says; only markup made by a trusted producer stands as it is, and text downloads keep
// their values.
TEST(Template, PrintedValuesAreEscapedButMarkup) {
  Graph ctx = FromString(
      "t \"<script>alert(1)</script><img src=x onerror=alert(2)>\"\n"
      "q \"a\\\"b'c&d\"\nn\n  \"<b>\"\n    \"x&y\"\nk 12\nf 1.5");
  ctx.Add("m").Add(Value(Markup{"<b>bold</b>"}));
  ctx.Add("by").Add(Value(Bytes{"<i>"}));
  struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"<p>$t</p>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=alert(2)&gt;</p>"},
      {"<a title=\"$q\" data-x='${q}'>", "<a title=\"a&#34;b&#39;c&amp;d\" data-x='a&#34;b&#39;c&amp;d'>"},
      {"<pre>$n</pre>", "<pre>&lt;b&gt;\n  x&amp;y</pre>"},
      {"$m", "<b>bold</b>"},
      {"$by", "&lt;i&gt;"},
      {"$(h=m)$h", "<b>bold</b>"},  // markup stays markup in a variable
      {"$(h=m+\"<\")$h", "&lt;b&gt;bold&lt;/b&gt;&lt;"},  // what is made of it is text
      {"$if(m==\"<b>bold</b>\")same$end", "same"},  // compared as its text
      {"$k $f", "12 1.5"},
      {"$for(e,n)|$e|$end", "|&lt;b&gt;\n  x&amp;y|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(Render(c.tmpl, ctx), c.want);
  }
  EvalOptions text;
  text.textOutput = true;
  EXPECT_EQ(Process(NewTemplate("$t|$q|$m"), ctx, text).value,
            "<script>alert(1)</script><img src=x onerror=alert(2)>|a\"b'c&d|<b>bold</b>");
}

TEST(Template, CompiledForm) {
  Graph t = NewTemplate("a$if(x)b$elseif(y)c$else d$end e$for(i,l)$i$end");
  EXPECT_EQ(Dump(t),
            "a !if(!a(!e(!p(x))) !t(b)) !elseif(!a(!e(!p(y))) !t(c)) !else(!t(\" d\")) \" e\" "
            "!for(!a(!e(!p(i)) !e(!p(l))) !t(!p(i)))");
  EXPECT_EQ(t.ThisString(), "");
}

TEST(Template, NamesReadTwiceAreOneLeaf) {
  const char* text = "$R.id|$(x=R.id)$for(e,list)$e$R.id,$end|$x";
  Graph t = NewTemplate(text);
  EXPECT_EQ(Dump(t),
            "!p(R id) | !e(=(!p(x) !p(R id))) !for(!a(!e(!p(e)) !e(!p(list))) !t(!p(e) !p(R id) ,)) "
            "| !p(x)");
  const Graph& first = t.Out()[0];
  const Graph& inLoop = t.Out()[3].Out()[1].Out()[1];
  EXPECT_TRUE(first.Out()[0].same(inLoop.Out()[0]));
  EXPECT_TRUE(first.Out()[1].same(inLoop.Out()[1]));
  // Rendering only reads them: assignments and loop variables change the context alone.
  EXPECT_EQ(Process(t, FromString("R\n  id 7\nlist\n  a\n  b")).value, "7|a7,b7,|7");
  EXPECT_EQ(Process(t, FromString("R\n  id 1\nlist")).value, "1||1");
  EXPECT_EQ(Dump(t), Dump(NewTemplate(text)));
}

TEST(Template, TextsAndLiteralsWrittenTwiceAreOneLeaf) {
  const char* text = "<b>$x</b>$(y=\"a\"+1)<b>$x</b>$(z=\"a\"+1)|$y|$z";
  Graph t = NewTemplate(text);
  EXPECT_EQ(Dump(t),
            "<b> !p(x) </b> !e(=(!p(y) +(!string(a) 1))) <b> !p(x) </b> !e(=(!p(z) +(!string(a) 1))) "
            "| !p(y) | !p(z)");
  const ChildList& items = t.Out();
  EXPECT_TRUE(items[0].same(items[4]));
  EXPECT_TRUE(items[2].same(items[6]));
  const Graph& sum1 = items[3].Out()[0].Out()[1];
  const Graph& sum2 = items[7].Out()[0].Out()[1];
  EXPECT_TRUE(sum1.Out()[0].Out()[0].same(sum2.Out()[0].Out()[0]));  // "a"
  EXPECT_TRUE(sum1.Out()[1].same(sum2.Out()[1]));                     // 1
  EXPECT_EQ(Process(t, FromString("x 7")).value, "<b>7</b><b>7</b>|a1|a1");
  EXPECT_EQ(Dump(t), Dump(NewTemplate(text)));
}

TEST(Template, PathsAndArgumentsWrittenTwiceAreOneNode) {
  const char* text = "$R.id|$fa.T(R.id,\"x\")|$R.id|$fa.T(R.id,\"x\")|$(a=b)$(a=b)|$else$else";
  Graph t = NewTemplate(text);
  EXPECT_EQ(Dump(t),
            "!p(R id) | !p(fa T !a(!e(!p(R id)) !e(!string(x)))) | !p(R id) | "
            "!p(fa T !a(!e(!p(R id)) !e(!string(x)))) | !e(=(!p(a) !p(b))) !e(=(!p(a) !p(b))) | "
            "!else(!t) !else(!t)");
  const ChildList& items = t.Out();
  EXPECT_TRUE(items[0].same(items[4]));
  EXPECT_TRUE(items[2].same(items[6]));
  EXPECT_TRUE(items[0].same(items[2].Out()[2].Out()[0].Out()[0]));  // the argument R.id
  // An expression with an operator, and a path that opens a block, are each their own.
  EXPECT_FALSE(items[8].same(items[9]));
  EXPECT_TRUE(items[8].Out()[0].Out()[0].same(items[9].Out()[0].Out()[0]));  // a
  EXPECT_FALSE(items[11].same(items[12]));
  EXPECT_EQ(Process(t, FromString("R\n  id 7\nb 2")).value, "7||7|||");
  EXPECT_EQ(Dump(t), Dump(NewTemplate(text)));
}

TEST(Template, ConstructsWrittenAgainAreReadAsBefore) {
  // Each piece compiled alone and in a page that writes it again, where the byte after a
  // construct may make it another one.
  const std::vector<std::string> pieces = {
      "$a.b", "$a.b.c", "$a.b.", "$a.b.(c)", "$f(x)", "$f(x)(y)", "$f(x", "${a}", "${a}x",
      "${ a.b }", "$a.\xc3\xa4", "$a.\xc3\xa4" "b", "$(x=1)", "$(x=1+2*3)", "$(x=\"q)\")",
      "$if(a==1)x$end", "$if(a==1)y$else z$end", "$for(i,l)$i$break$end", "$\\",
      "$", "$a[0].b{c==1}", "$-1", "$\"q\"",
  };
  std::string page;
  std::vector<std::string> want;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& p : pieces) {
      page += p + "|";
      want.push_back(Dump(NewTemplate(p + "|")));
    }
  }
  std::string joined;
  for (const std::string& w : want) joined += (joined.empty() ? "" : " ") + w;
  EXPECT_EQ(Dump(NewTemplate(page)), joined);
  // At the end of the text, and before a byte of a character, a construct is read again.
  EXPECT_EQ(Dump(NewTemplate("$a.b|$a.b.")), "!p(a b) | !p(a b)");
  EXPECT_EQ(Dump(NewTemplate("$a.b|$a.b\xc3\xa4")), "!p(a b) | !p(a b\xc3\xa4)");
}

TEST(Template, ConstructsWrittenAgainShareTheirItems) {
  Graph t = NewTemplate("$if(a==1)x$end|$if(a==1)xy$end");
  EXPECT_EQ(Dump(t), "!if(!a(!e(==(!p(a) 1))) !t(x)) | !if(!a(!e(==(!p(a) 1))) !t(xy))");
  const ChildList& items = t.Out();
  EXPECT_FALSE(items[0].same(items[2]));                   // each block has its own body
  EXPECT_TRUE(items[0].Out()[0].same(items[2].Out()[0]));  // the same arguments
  EXPECT_EQ(Process(t, FromString("a 1")).value, "x|xy");
}

TEST(Template, TextsThatReadAsMarkersAreTheirOwnBlocks) {
  // Each "!if" text opens a block that gets a body of its own.
  Graph t = NewTemplate("$a!if$b!end$a!if$b!end");
  EXPECT_EQ(Dump(t), "!p(a) !if(!t(!p(b))) !p(a) !if(!t(!p(b)))");
  EXPECT_FALSE(t.Out()[1].same(t.Out()[3]));
  EXPECT_EQ(Process(t, FromString("a 1\nb 2")).value, "11");
}

TEST(Template, DeepBlocksAreSafe) {
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "$if(a)";
  deep += "x";
  EXPECT_EQ(Render(deep, "a true"), "x");
}

TEST(Template, LoopsIterateTheChildrenTheListHadAtTheStart) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {.tmpl = "$for(i,list)<$i>$(r.Add(\"more\"))$end|$list._len", .want = "<a><b>|4"},
      {"$for(i,list)<$i>$(r.Clear())$end|$list._len", "<a><b>|0"},
      {"$for(i,list)<$i>$(list=\"x\")$end|$list", "<a><b>|x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // r holds a reference to the list: its Graph operations are callable.
    Graph context = FromString("list\n  a\n  b");
    context.Add("r").MutableOut().push_back(Graph::New(Value(context.Node("list").ref())));
    EXPECT_EQ(Render(c.tmpl, context), c.want);
  }
}

// A page's context holds many names: one is looked up where it was found before only while
// the children before it are the same nodes under the same names. Each template runs on a
// small context and on one behind twenty other names, with the same output.
TEST(Template, NamesOfALargeContextFollowItsChanges) {
  struct {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {.tmpl = "$y|$(rename(\"x\",\"y\"))$y", .want = "2|1"},
      {"$y|$(front(\"y\",\"0\"))$y", "2|0"},
      {"$y|$(swap(\"x\",\"y\",\"9\"))$y", "2|9"},
      {"$y|$(drop(\"x\"))$(swap(\"list\",\"y\",\"8\"))$y", "2|2"},
      {"$for(y,list)$y$end|$y", "ab|b"},
      {"$for(i,list)$for(y,list)$i$y$end$end|$i$y", "aaabbabb|bb"},
      {"$x$y$(front(\"x\",\"5\"))$x$y$(rename(\"x\",\"z\"))$x$y", "125212"},
      {"$for(i,list)$y$(drop(\"y\"))$(back(\"y\",i))$end|$y", "2a|b"},
      {"$y$(y=3)$y$(drop(\"y\"))$(back(\"x\",\"4\"))$(back(\"y\",\"6\"))$x$y", "2316"},
      // A name given by a node reference changes with the node it designates.
      {"$y|$(retitle(\"y\"))$y|$(retitle(\"q\"))$y", "2||2"},
      {"$x|$(retitle(\"x\"))$x", "1|"},
  };
  for (int others : {0, 20}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(others) + " names before: " + c.tmpl);
      std::string text;
      for (int i = 0; i < others; ++i) text += "n" + std::to_string(i) + " " + std::to_string(i) + "\n";
      Graph context = FromString(text + "x 1\ny 2\nlist\n  a\n  b\n");
      const Graph* ctx = &context;  // not held: the context holds the functions
      // A name the context takes from a node reference: the first value of the node it designates.
      Graph title = FromString("q");
      context.MutableOut().insert(context.MutableOut().begin(), Graph::New(Value(title)));
      context.Add("retitle").Add(BindFunction("retitle", [title](std::string name) {
        title.MutableOut() = ChildList{Graph::New(Value(name))};
        return std::string();
      }));
      auto named = [ctx](const std::string& name, const std::string& v) {
        Graph g = Graph::New(Value(name));
        g.Add(Value(v));
        return g;
      };
      context.Add("rename").Add(BindFunction("rename", [ctx](std::string from, std::string to) {
        ctx->Node(from).SetThis(Value(to));
        return std::string();
      }));
      context.Add("front").Add(BindFunction("front", [ctx, named](std::string name, std::string v) {
        ChildList out{named(name, v)};
        for (const Graph& g : ctx->Out()) out.push_back(g);
        ctx->MutableOut() = std::move(out);
        return std::string();
      }));
      context.Add("back").Add(BindFunction("back", [ctx, named](std::string name, std::string v) {
        ctx->MutableOut().push_back(named(name, v));
        return std::string();
      }));
      context.Add("swap").Add(BindFunction("swap", [ctx, named](std::string old, std::string name, std::string v) {
        for (Graph& g : ctx->MutableOut()) {
          if (g.This().textView() == old) {
            g = named(name, v);
            break;
          }
        }
        return std::string();
      }));
      context.Add("drop").Add(BindFunction("drop", [ctx](std::string name) {
        ctx->Delete(Value(name));
        return std::string();
      }));
      EXPECT_EQ(Render(c.tmpl, context), c.want);
    }
  }
}

TEST(Template, AssignmentsAndPrintingEndOnReferenceCycles) {
  renderAll({
      {"$(a=1)$(a[0]=a._this)$a", "", "1"},
      {"$(x=_this)$x|", "k v", "|"},
      {"$(x=_this)$(y=_this)$x$y|$k", "k v", "|v"},
  });
  // A cycle made by a graph operation prints each node once a path.
  Graph context = FromString("x 1");
  Graph x = context.Node("x");
  context.Add("r").MutableOut().push_back(Graph::New(Value(x.ref())));
  EXPECT_EQ(Render("$(r.Add(x._this))$(r.Add(x._this))$x|$x._string", context), "1\nx\nx|1");
  EXPECT_EQ(x.Len(), 3);
  x.Clear();
}

TEST(Template, LongChainsOnASmallStack) {
  std::string sum = "$(n=1";
  for (int i = 1; i < 100000; ++i) sum += "+1";
  sum += ")$n";
  std::string out;
  ASSERT_TRUE(testing::RunOnSmallStack([&] { out = Render(sum, ""); }));
  EXPECT_EQ(out, "100000");
}

// Renders that would grow without bound end at a cap, with the error in place of the output;
// the next render of the same context is whole again.
TEST(TemplateCaps, RendersEndAtTheirCaps) {
  RenderLimits saved = CurrentRenderLimits();
  RenderLimits small;
  small.valueBytes = 4096;
  small.listItems = 1000;
  small.outputBytes = 65536;
  small.cpu = std::chrono::milliseconds(100);
  SetRenderLimits(small);
  std::string doubling = "$(s=\"ab\")";
  for (int i = 0; i < 24; ++i) doubling += "$(s=s+s)";
  std::string appending = "$(s=\"abcd\")";
  for (int i = 0; i < 24; ++i) appending += "$(s+=s)";
  std::string nested = "$for(a,l)$for(b,l)$for(c,l)$(x=1)$end$end$end";
  struct Case {
    const char* name;
    std::string tmpl;
    std::string why;
  } cases[] = {
      {.name = "a text doubled by +", .tmpl = doubling + "$s",
       .why = "a text of more than 4096 bytes"},
      {"a text doubled by +=", appending + "$s", "a text of more than 4096 bytes"},
      {"output of a loop", "$(s=\"0123456789abcdef0123456789abcdef\")$for(a,l)$for(b,l)$s$end$end",
       "more than 65536 bytes of output"},
      {"text in a loop", "$for(a,l)$for(b,l)0123456789abcdef0123456789abcdef$end$end", "more than 65536 bytes of output"},
      {"a list grown by an index", "$(x[5000]=1)$x._len", "a list of more than 1000 items"},
      {"CPU time of nested loops", nested, "more than 100 ms of CPU time"},
  };
  Graph list = Graph::New();
  for (int i = 0; i < 200; ++i) list.Add(Value(int64_t{i}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph ctx = Graph::New();
    ctx.Add("l").MutableOut() = list.Out();
    Result<std::string> r = Process(NewTemplate(c.tmpl), ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "render stopped: " + c.why);
    EXPECT_EQ(r.value, r.errorText());
    EXPECT_EQ(Render("ok $l._len", ctx), "ok 200");
  }
  // A render inside another shares its budget: the outer one gives the error.
  Graph ctx = Graph::New();
  ctx.NodeSet("inner", doubling);
  ctx.Add("T").Add(BindFunction("T", [](const EvalOptions& o, Graph context, std::string text) {
    return Bytes{Process(NewTemplate(text), context, o).value};
  }));
  Result<std::string> r = Process(NewTemplate("before $T(_this,inner) after"), ctx);
  EXPECT_EQ(r.errorText(), "render stopped: a text of more than 4096 bytes");
  EXPECT_EQ(r.value, r.errorText());
  SetRenderLimits(saved);
  std::string twelve = "$(s=\"ab\")";
  for (int i = 0; i < 12; ++i) twelve += "$(s=s+s)";
  EXPECT_EQ(Render(twelve + "$s", Graph::New()).size(), 8192u);
}

}  // namespace
}  // namespace qarn
