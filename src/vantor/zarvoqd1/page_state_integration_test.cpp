// What a session keeps of the pages it saw: its context outlives every page, so a page that
// put a view's result into a variable of its own would leave the whole result with each
// session that saw it (150 MB a session for the dashboard of 10,000 items). Results belong
// in R, which every request empties, or in no variable at all.
#include <gtest/gtest.h>

#include <string>

#include "testing/paths.h"
#include "vantor/zarvoqd1/testing.h"

namespace vantor::zarvoqd1 {
namespace {

using ::tessim::testing::Client;
using testing::Site;

// The pages of a product of three components, each with an event whose action has an
// outcome: after each page the session's context (a test page prints it whole) holds
// nothing of what the page listed but the last element of a loop (a loop's variable keeps
// it): the analysis pages list the first component, the components page too, the
// revisions page the product's middle revision, the relation form the second component.
TEST(PageState, ASessionKeepsNoViewResult) {
  Site site(false, testing_paths::Source("src/vantor/zarvoqd1/testdata/state_pages"), testing::kRiskSettings);
  ASSERT_TRUE(site.serving()) << site.log();
  std::string top, type, beta;
  {
    testing::SiteStore s(site);
    ASSERT_TRUE(s.ok());
    top = s.add({{"x1", "product draft"}, {"y", "m"}});
    for (const char* title : {"product middle", "product"}) {
      qarn::Graph next = qarn::testing::Record({{"id", top.c_str()}, {"x1", title}});
      ASSERT_TRUE(s.db().Update(next).ok());
    }
    type = s.add({{"x1", "product type"}, {"y", "m"}});
    s.link(type, "⊃", top);
    for (const std::string part : {"alpha", "beta", "omega"}) {
      std::string p = s.add({{"x1", part.c_str()}, {"y", "m"}});
      if (part == "beta") beta = p;
      s.link(top, "∋", p);
      std::string ev = s.add({{"x1", (part + " leak").c_str()}, {"y", "e"}, {"severity", "3"}, {"prob", "HIGH"}});
      s.link(p, "[", ev);
      std::string act = s.add({{"x1", (part + " check").c_str()}, {"y", "a"}});
      s.link(ev, "*", act);
      s.link(act, "⇒", s.add({{"x1", (part + " report").c_str()}, {"y", "i"}}));
    }
  }
  const std::string item = "/item/" + top + "/";
  struct Case {
    std::string page;
    std::string shows;  // the page lists it; the session keeps it not
    const char* last;   // the page lists the last component too
  } cases[] = {
      {item + "dashboard", "alpha check", "omega"},
      {item + "dashboard?f=print", "alpha report", "omega"},
      {item + "fa", "alpha leak", "omega"},
      {item + "fa_print", "alpha leak", "omega"},
      {item + "check/" + type, "alpha check", "omega"},
      {item + "comps", "alpha", "omega"},
      {item + "revs", "product middle", ""},
      {"/add/" + top + "/ref", beta, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string jar = testing::logIn(site);
    ASSERT_NE(jar.find("userid="), std::string::npos) << site.log();
    auto page = Client(site.port()).Request("GET", c.page, jar);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(c.shows), std::string::npos);
    EXPECT_NE(page->body.find(c.last), std::string::npos);
    auto context = Client(site.port()).Request("GET", "/context.htm", jar);
    ASSERT_TRUE(context);
    ASSERT_EQ(context->status, 200);
    EXPECT_NE(context->body.find("activeTab"), std::string::npos);  // the session's context
    EXPECT_EQ(context->body.find(c.shows), std::string::npos) << context->body.substr(0, 2000);
  }
}

}  // namespace
}  // namespace vantor::zarvoqd1
