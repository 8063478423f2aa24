/*
 * Checks FA's snippet methods mostly by rendering one-line templates against a context holding a
 * sample ritem and an FA under "fa". This tests the binding, argument conversion and output
 * together. DeleteDialog is also called directly, once to check that its parts appear in order and
 * once to check that quotes in the id, the action or the dialog id stay inside their attributes. A
 * separate test checks that an indent too large for any string renders as nothing and logs the
 * thrown message.
 */
#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "qarn/testing_objects.h"
#include "qarn/text.h"
#include "vantor/fa/fa.h"

namespace vantor::fa {
namespace {

// The context is rebuilt for every case, so no rendering can leave state for the next one.
qarn::Graph context() {
  qarn::Graph ctx = qarn::FromString("ritem\n  title \"driver's seat\"\n  id 42\n");
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<FA>()));
  return ctx;
}

// This mirrors StatusIcon's markup; dir and icon are the only parts that vary.
std::string img(std::string_view dir, std::string_view icon) {
  return "<img src='/static/icons/" + std::string(dir) + "/" + std::string(icon) +
         ".svg' class='icon-sm'>";
}

TEST(FASnippets, ThroughTemplates) {
  const std::string unit = " &nbsp; &nbsp; &nbsp; ";
  // Guards the literal, because each Indent expectation is built from this 22-character unit.
  ASSERT_EQ(unit.size(), 22u);
  struct {
    const char* tmpl;
    std::string want;
  } cases[] = {
      {"$fa.Indent(2)", unit + unit},
      {"[$fa.Indent(0)]", "[]"},
      {"[$fa.Indent(-1)]", "[]"},
      {"$fa.Indent(\"1\")", unit},
      {"$fa.Indent1(3)", " &nbsp;  &nbsp;  &nbsp; "},
      {"[$fa.Indent1(-5)]", "[]"},
      {"$fa.StatusIcon(\"na\")", img("gr", "x-square")},
      {"$fa.StatusIcon(\"na?\")", img("or", "square-q")},
      {"$fa.StatusIcon(\"done\")", img("gr", "check-square")},
      {"$fa.StatusIcon(\"missing\")", img("red", "x-square")},
      {"$fa.StatusIcon(\"Done\")", img("or", "square")},
      {"$fa.StatusIcon(\"\")", img("or", "square")},
      {"$fa.TypeTitle(\"m\",\"x\")", "object"},
      {"$fa.TypeTitle(\"i\",\"\")", "document"},
      {"$fa.TypeTitle(\"e\",\"issue\")", "issue"},
      {"$fa.TypeTitle(\"e\",\"Issue\")", "event"},
      {"$fa.TypeTitle(\"e\",\"failure\")", "failure mode"},
      {"$fa.TypeTitle(\"e\",\"\")", "event"},
      {"$fa.TypeTitle(\"a\",\"test\")", "test / verification"},
      {"$fa.TypeTitle(\"a\",\"change\")", "change action"},
      {"$fa.TypeTitle(\"a\",\"function\")", "function"},
      {"$fa.TypeTitle(\"a\",\"other\")", "action"},
      {"[$fa.TypeTitle(\"x\",\"test\")]", "[]"},
      {"$fa.TypeTitle2(\"a\")", "action"},
      {"$fa.TypeTitle2(\"e\")", "event"},
      {"$fa.TypeTitle2(\"m\")", "object"},
      {"$fa.TypeTitle2(\"q\")", "document"},
      {"$fa.TypeIcon(\"a\")", "<img class='icon-big op60' src='/static/icons/bll/new-gear.svg'>"},
      {"$fa.TypeIcon(\"e\")", "<img class='icon-big op60' src='/static/icons/bll/zap.svg'>"},
      {"$fa.TypeIcon(\"m\")", "<img class='icon-big op60' src='/static/icons/bll/box.svg'>"},
      {"$fa.TypeIcon(\"\")", "<img class='icon-big op60' src='/static/icons/bll/book.svg'>"},
      {"$fa.TypeIcon2(\"e\",\"sm\")", "<img class='icon-sm op60' src='/static/icons/bll/zap.svg'>"},
      {"$fa.TypeIcon2(\"m\",\"x' onload='y\")",
       "<img class='icon-x&#39; onload=&#39;y op60' src='/static/icons/bll/box.svg'>"},
      {"$fa.YtoType(\"i\",\"7\")", "/doc/7"},
      {"$fa.YtoType(\"m\",\"7\")", "/object/7"},
      {"$fa.YtoType(\"a\",\"7\")", "/action/7"},
      {"$fa.YtoType(\"e\",\"7\")", "/event/7"},
      {"$fa.YtoType(\"cfg\",\"7\")", "/config/7"},
      {"$fa.YtoType(\"x\",\"7\")", "x:unknown"},
      {"$fa.YtoType(\"x\",\"1\")", "/"},
      {"$fa.YtoType(\"m\",\"1\")", "/"},
      {"$fa.YtoType2(\"i\")", "doc"},
      {"$fa.YtoType2(\"cfg\")", "config"},
      {"[$fa.YtoType2(\"config\")]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(qarn::testing::Render(c.tmpl, context()), c.want);
  }
}

// 9223372036854775807 is the largest int64, which the parameter accepts. It is far above
// max_size() / 22, so repeat throws before reserving, and the brackets come back empty with one
// log line.
TEST(FASnippets, AnIndentPastAnyBufferGivesNothing) {
  std::string got;
  auto lines = qarn::testing::LogLines(
      [&] { got = qarn::testing::Render("[$fa.Indent(9223372036854775807)]", context()); });
  EXPECT_EQ(got, "[]");
  EXPECT_EQ(lines, std::vector<std::string>{"FA.Indent: indent too long"});
}

TEST(FASnippets, DeleteDialog) {
  FA fa;
  std::string d = fa.DeleteDialog("delModal", "Pump <b>", "abc", "/object/7");
  EXPECT_EQ(d.front(), '\n');
  EXPECT_EQ(d.back(), '\n');
  const char* parts[] = {
      "<div class=\"modal\" id=\"delModal\" tabindex=\"-1\" aria-labelledby=\"delModalLabel\" "
      "aria-hidden=\"true\">",
      "<div class=\"modal-dialog modal-dialog-centered\">",
      "<div class=\"modal-content\">",
      "<div class=\"modal-body\">",
      "You are about to delete <b>\"Pump &lt;b&gt;\"</b>",  // the title is text
      "<form id=\"delModalForm\" action=\"/object/7\" method=\"post\">",
      "<input type=\"hidden\" name=\"f\" value=\"del\">",
      "<input type=\"hidden\" name=\"delId\" value=\"abc\">",
      "<div class=\"modal-footer\">",
      "<button type=\"button\" class=\"btn btn-secondary\" data-bs-dismiss=\"modal\">Cancel</button>",
      "<button type=\"button\" class=\"btn btn-danger\" data-submit=\"delModalForm\">Ok, delete</button>",
  };
  // Each part is searched for from where the previous one was found, so a reordered dialog fails
  // even though every part is present.
  size_t at = 0;
  for (const char* p : parts) {
    SCOPED_TRACE(p);
    size_t found = d.find(p, at);
    ASSERT_NE(found, std::string::npos) << d;
    at = found;
  }
}

// Each case lists escaped forms that must appear and raw forms that must not. Double quotes become
// &#34; and single quotes &#39;, and the dialog id is checked both as the div id and, with "Form"
// appended, as data-submit.
TEST(FASnippets, DeleteDialogAttributesCannotBeBroken) {
  struct {
    const char* name;
    std::string objectId, id, action;
    std::vector<std::string> want, absent;
  } cases[] = {
      {"quote in the id", "m", "driver's \"seat\"", "/x",
       {"value=\"driver&#39;s &#34;seat&#34;\""}, {"driver's"}},
      {"quote in the form action", "m", "1", "/x\" onmouseover=\"alert(1)",
       {"action=\"/x&#34; onmouseover=&#34;alert(1)\""}, {"\" onmouseover"}},
      {"script in the dialog id", "m');alert(1);('", "1", "/x",
       {"id=\"m&#39;);alert(1);(&#39;\"", "data-submit=\"m&#39;);alert(1);(&#39;Form\""},
       {"');alert(1)", "onclick"}},
  };
  FA fa;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = fa.DeleteDialog(c.objectId, "t", c.id, c.action);
    for (const auto& w : c.want) EXPECT_NE(d.find(w), std::string::npos) << w << "\n" << d;
    for (const auto& a : c.absent) EXPECT_EQ(d.find(a), std::string::npos) << a << "\n" << d;
  }
}

}  // namespace
}  // namespace vantor::fa
