/*
 * Tests FA's template methods by rendering templates over a fixed page context. The tests check
 * which methods are published with which argument and result kinds, and how tags render and escape
 * against the tag configuration that SetConf installs. They check that a writer thread replacing
 * that configuration still leaves each reader a whole graph, and which holder shapes Held accepts.
 * Each test that calls SetConf resets it to an empty graph before it ends, so later tests start
 * with no configuration.
 */
#include "vantor/fa/fa.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "qarn/testing_objects.h"
#include "qarn/testing.h"
#include "qarn/text.h"

namespace vantor::fa {
namespace {

using qarn::Kind;

// A context as pages see it: `fa`, an item and a few lists.
qarn::Graph pageContext() {
  // Each top-level node is a list that a case reads by name. ritem.tags mixes tags with icons and
  // a plain tag. hostile holds tag texts with markup and quotes. none and newtags have no
  // children.
  qarn::Graph ctx = qarn::FromString(
      "ritem\n  tags\n    done\n    X\n    bad\n  title \"driver's seat\"\n"
      "hostile\n  \"<script>alert(1)</script>\"\n  \"x' onmouseover='y\"\n"
      "only\n  X\nnone\nmixed\n  object\n  class\nnewtags\n");
  // The FA object is the child of the node fa, which is what the $fa prefix in every template
  // reaches.
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<FA>()));
  return ctx;
}

// These are the icons the tag markup uses. The first ritem case expects both of them before the
// plain X span, though X comes between done and bad in the list.
const std::string kCheck = "<img src='/static/icons/gr/check-circle.svg' class='icon-sm'>";
const std::string kThumbsDown = "<img src='/static/icons/or/thumbs-down.svg' class='icon-sm'>";

// Each row names a published method, its argument kinds and its result kind, and ExpectPublished
// checks the rows against a fresh FA().
TEST(FA, PublishedKinds) {
  qarn::testing::ExpectPublished(FA(), {
      {"Tags", {Kind::Node}, Kind::Markup},
      {"TagsOptions", {Kind::Text, Kind::Strings}, Kind::Markup},
      {"ActionTagsOptions", {Kind::Strings}, Kind::Markup},
      {"ElementTagsOptions", {Kind::Strings}, Kind::Markup},
      {"TagSelected", {Kind::Node, Kind::Text}, Kind::Text},
      {"ContainsTag", {Kind::Node, Kind::Text}, Kind::Bool},
      {"Indent", {Kind::Int64}, Kind::Markup},
      {"Indent1", {Kind::Int64}, Kind::Markup},
      {"DeleteDialog", {Kind::Text, Kind::Text, Kind::Text, Kind::Text}, Kind::Markup},
      {"StatusIcon", {Kind::Text}, Kind::Markup},
      {"TypeTitle", {Kind::Text, Kind::Text}, Kind::Text},
      {"TypeTitle2", {Kind::Text}, Kind::Text},
      {"TypeIcon", {Kind::Text}, Kind::Markup},
      {"TypeIcon2", {Kind::Text, Kind::Text}, Kind::Markup},
      {"YtoType", {Kind::Text, Kind::Text}, Kind::Text},
      {"YtoType2", {Kind::Text}, Kind::Text},
      {"Date", {Kind::Int64}, Kind::Text},
      {"DateMillis", {Kind::Int64}, Kind::Text},
      {"DateOnly", {Kind::Int64}, Kind::Text},
      {"HashHeader", {Kind::Text}, Kind::Text},
      {"HashTrailer", {Kind::Text}, Kind::Text},
      {"Type", {Kind::Node}, Kind::Text},
      {"Config", {Kind::Node}, Kind::Text},
      {"RandomString", {Kind::Int64}, Kind::Text},
      {"MemoryInfo", {}, Kind::Node},
      {"Normalize", {Kind::Text}, Kind::Text},
  });
}

TEST(FA, TagsThroughTemplates) {
  // Tag groups object, event and action. The entries driver's and <b> show that option texts come
  // out escaped.
  qarn::Graph conf = qarn::FromString(
      "tags\n  object\n    class\n    safety\n    \"driver's\"\n    \"<b>\"\n  event\n    happened\n"
      "  action\n    done\n    open\n");
  SetConf(conf);
  struct {
    const char* tmpl;
    std::string want;
  } cases[] = {
      {"$fa.Tags(ritem.tags)",
       " &nbsp; " + kCheck + " " + kThumbsDown + " <span class='tag-sm tag'>X</span>\n"},
      {"$fa.Tags(only)", " &nbsp; <span class='tag-sm tag'>X</span>\n"},
      {"[$fa.Tags(none)]", "[]"},
      {"[$fa.Tags(nosuch)]", "[]"},
      {"$fa.TagsOptions(\"object\",mixed)",
       "<option selected>class</option>\n<option>safety</option>\n<option>driver&#39;s</option>\n"
       "<option>&lt;b&gt;</option>\n"},
      {"$fa.TagsOptions(\"object\",newtags)",
       "<option>class</option>\n<option>safety</option>\n<option>driver&#39;s</option>\n"
       "<option>&lt;b&gt;</option>\n"},
      // Tags anyone may type are text in the markup.
      {"$fa.Tags(hostile)",
       " &nbsp; <span class='tag-sm tag'>&lt;script&gt;alert(1)&lt;/script&gt;</span>"
       "<span class='tag-sm tag'>x&#39; onmouseover=&#39;y</span>\n"},
      {"[$fa.TagsOptions(\"sign\",mixed)]", "[]"},
      {"$fa.ActionTagsOptions(ritem.tags)", "<option selected>done</option>\n<option>open</option>\n"},
      {"[$fa.ElementTagsOptions(ritem.tags)]", "[]"},
      {"[$fa.TagSelected(ritem.tags,\"X\")]", "[selected]"},
      {"[$fa.TagSelected(ritem.tags,\"x\")]", "[]"},
      {"[$fa.TagSelected(nosuch,\"X\")]", "[]"},
      {"$fa.ContainsTag(mixed,\"class\")", "true"},
      {"$fa.ContainsTag(mixed,\"Class\")", "false"},
      {"$fa.ContainsTag(none,\"class\")", "false"},
      {"$fa.ContainsTag(nosuch,\"class\")", "false"},
  };
  // Every case renders over a fresh pageContext(), so no case sees what an earlier one added.
  // SCOPED_TRACE names the template in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(qarn::testing::Render(c.tmpl, pageContext()), c.want);
  }
  // With an empty configuration, the options of any group render as nothing, so only the brackets
  // remain.
  SetConf({});
  EXPECT_EQ(qarn::testing::Render("[$fa.TagsOptions(\"object\",mixed)]", pageContext()), "[]");
}

TEST(FA, ConfReplacedWhileRead) {
  // A start replaces `conf` while requests read it; each reader sees a whole graph.
  std::thread writer([] {
    // Odd passes set action tag a and even passes set b, so each reader result must be one of them
    // or empty.
    for (int i = 0; i < 2000; ++i) {
      SetConf(qarn::FromString(i % 2 ? "tags\n  action\n    a\n" : "tags\n  action\n    b\n"));
    }
  });
  FA fa;
  for (int i = 0; i < 2000; ++i) {
    std::string s = fa.ActionTagsOptions({});
    // The reader may run before the writer's first SetConf, when there is no configuration, so an
    // empty result is allowed. Anything other than exactly one option fails.
    ASSERT_TRUE(s.empty() || s == "<option>a</option>\n" || s == "<option>b</option>\n") << s;
  }
  writer.join();
  // The writer's last pass is i = 1999, which is odd, so the configuration it leaves holds action
  // tag a.
  EXPECT_EQ(fa.ActionTagsOptions({}), "<option>a</option>\n");
  SetConf({});
}

// An object with an empty method table. HolderRule uses it only as the type that Held looks for.
class Store final : public qarn::Object {
 public:
  std::string_view typeName() const override { return "Store"; }
  const qarn::MethodTable& methods() const override {
    static const qarn::MethodTable t;
    return t;
  }
};

// Held answers an object only when the holder's first child holds an object of the requested type.
// Every other shape in the table gives null.
TEST(FA, HolderRule) {
  auto store = std::make_shared<Store>();
  struct {
    const char* name;
    qarn::Graph holder;
    bool found;
  } cases[] = {
      {"null holder", {}, false},
      {"no children", qarn::Graph::New("db"), false},
      {"first child holds text", qarn::FromString("db\n  store\n").Out()[0], false},
      {"first child holds another object", [] {
         qarn::Graph h = qarn::Graph::New("db");
         h.Add(qarn::ObjectPtr(std::make_shared<FA>()));
         return h;
       }(), false},
      {"the store after another child", [&] {
         qarn::Graph h = qarn::Graph::New("db");
         h.Add("x");
         h.Add(qarn::ObjectPtr(store));
         return h;
       }(), false},
      {"first child holds the store", [&] {
         qarn::Graph h = qarn::Graph::New("db");
         h.Add(qarn::ObjectPtr(store));
         return h;
       }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held is asked for Store even where the holder holds an FA, so a different object type must
    // not match.
    std::shared_ptr<Store> got = Held<Store>(c.holder);
    EXPECT_EQ(got != nullptr, c.found);
    if (c.found) {
      // A found result must be the same shared pointer that was added to the holder.
      EXPECT_EQ(got, store);
    }
  }
}

}  // namespace
}  // namespace vantor::fa
