// Every page in a real browser: a new user's crawl of a store with an item of each kind, and
// hostile stored and posted values on every page they reach.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qarn/text.h"
#include "vantor/divore2/views.h"
#include "vantor/zarvoqd1/testing_browser.h"

namespace vantor::zarvoqd1 {
namespace {

using nlohmann::json;
using testing::InBrowser;
using testing::Site;

// A store with an item of each kind, tied together as the pages show them: a product of a
// class type (whose action makes a checklist) with a component and a function (with its
// dates, predecessor and outcome), an event with its cause, effect and action, a document, a
// signature of the product's revision and an item in the trash. names: the role of each id in
// the crawl ("rev" for the revisions, the root and the trash by their own ids); items share a
// role only where the first one the crawl meets has the most to show.
struct EveryKind {
  json names = json::object();
  std::string pump, leak, function;
  explicit EveryKind(const Site& site) {
    testing::SiteStore s(site);
    if (!s.ok()) return;
    auto add = [&](const char* role, qarn::Graph record) {
      EXPECT_TRUE(s.db().Add(record).ok()) << record.Text();
      std::string id = record.Node("id").String();
      names[id] = role;
      return id;
    };
    auto item = [&](const char* role, std::initializer_list<std::pair<const char*, const char*>> fields) {
      return add(role, qarn::testing::Record(fields));
    };
    std::string manual = item("document", {{"x1", "Manual"}, {"y", "i"}, {"in", "1"}, {"_rel_y", "-"},
                                           {"doc", "# Use\n\nStart the pump.\n\n# Care\n\nOil it.\n\n"
                                                   "| Part | Every |\n|---|---|\n| seal | year |\n"}});
    qarn::Graph product = qarn::testing::Record({{"x1", "Pump"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"},
                                                 {"x0", "pump"}, {"tags", "topmenu"}});
    product.Set("doc", "# Pump\n\nSee the [manual](/doc/" + manual + ").\n");
    pump = add("object", product);
    std::string type = item("type", {{"x1", "Motor type"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"}, {"tags", "class"}});
    s.link(type, "*", item("action", {{"x1", "Check insulation"}, {"y", "a"}}));
    s.link(type, "⊃", pump);
    s.link(pump, "∋", item("object", {{"x1", "Motor"}, {"y", "m"}, {"x0", "motor"}}));
    // The function is the first action the crawl meets (the components tab comes first).
    function = item("action", {{"x1", "Pumping"}, {"y", "a"}, {"y2", "function"}, {"t0", "2026-01-05T08:00"},
                               {"t1", "2026-01-09T17:00"}, {"td", "3d"}, {"progress", "40"}});
    s.link(pump, "∋", function);
    s.link(item("action", {{"x1", "Prime"}, {"y", "a"}, {"td", "1d"}}), "≺", function);
    s.link(function, "⇒", item("document", {{"x1", "Flow report"}, {"y", "i"}}));
    leak = item("event", {{"x1", "Leak"}, {"y", "e"}, {"severity", "3"}, {"prob", "HIGH"}, {"detection", "LOW"}});
    s.link(pump, "[", leak);
    s.link(leak, "→", item("event", {{"x1", "Wet floor"}, {"y", "e"}}));
    s.link(item("event", {{"x1", "Worn seal"}, {"y", "e"}}), "→", leak);
    std::string inspect = item("action", {{"x1", "Inspect"}, {"y", "a"}});
    s.link(leak, "*", inspect);
    s.link(pump, "*", inspect);
    item("object", {{"x1", "Old seal"}, {"y", "m"}, {"in", "3"}, {"_rel_y", "-"}});
    std::string uid = divore2::RecordView(s.db()).GetId(pump).Node("uid").String();
    item("signature", {{"y", "✓"}, {"in", uid.c_str()}, {"doc", "Checked"}, {"tags", "accept"}});
    json items = names;
    for (const auto& entry : items.items()) names[divore2::RecordView(s.db()).GetId(entry.key()).Node("uid").String()] = "rev";
    names["1"] = "root";
    names["3"] = "trash";
  }
};

// A new user's tour: every page reachable from / by its links opens, lands where it was sent
// and loads all its files without a console error, and every form's button posts to a page
// that is there. Each fault is listed with the page that linked there.
TEST_F(InBrowser, EveryLinkOfEveryPageLeadsToAWorkingPage) {
  Site site(true, {}, testing::kRiskSettings);
  ASSERT_TRUE(site.serving()) << site.log();
  EveryKind store(site);
  ASSERT_FALSE(store.function.empty());
  constexpr int kCap = 400;
  json answer = browser_->Run("crawl", site.url(""),
                              {{"user", "admin"}, {"password", testing::kAdminPassword}, {"names", store.names},
                               {"cap", kCap}, {"workers", 3}},
                              std::chrono::seconds(600));
  ASSERT_TRUE(answer.value("ok", false)) << answer.value("error", "") << "\n" << site.log();
  json v = answer.value("values", json::object());
  json visited = v.value("visited", json::array()), failures = v.value("failures", json::array());
  json targets = v.value("targets", json::array());
  RecordProperty("pages", static_cast<int>(visited.size()));
  RecordProperty("formTargets", static_cast<int>(targets.size()));
  std::string list;
  for (const json& f : failures) list += "  " + f.get<std::string>() + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " faults:\n" << list;
  // Faults met outside the visits (the login).
  if (failures.empty()) EXPECT_EQ(answer.value("problems", json::array()), json::array());
  EXPECT_EQ(v.value("skipped", json::array()), json::array());
  EXPECT_EQ(v.value("left", json::array()), json::array()) << "more than " << kCap << " pages";
  // The crawl met the pages of each kind where they have something to show.
  std::set<std::string> reached(visited.begin(), visited.end());
  for (const std::string& path : {std::string("/"), std::string("/item/3"), std::string("/admin/users/add"),
                                  std::string("/info/about.htm"), "/item/" + store.pump + "/comps",
                                  "/item/" + store.leak + "/causes", "/item/" + store.function + "/outcomes"}) {
    EXPECT_TRUE(reached.count(path)) << path;
  }
  std::set<std::string> posted(targets.begin(), targets.end());
  for (const char* path : {"/", "/search", "/trash", "/admin/users", "/import"}) EXPECT_TRUE(posted.count(path)) << path;
}

// Stored values that would run script wherever a page printed them as markup: each calls
// qdPwn, which the crawl watches. A document's body keeps its HTML, so its script and handler
// reach the page as markup and must be refused by the script policy.
const char* const kHostile[] = {
    "<script>qdPwn(1)</script><img src=x onerror=qdPwn(2)>",
    "\" onmouseover=\"qdPwn(3)\" autofocus onfocus=\"qdPwn(4)\" x=\"",
    "' onfocus='qdPwn(5)' autofocus x='",
    "';qdPwn(6);//\\';qdPwn(7)//</script><script>qdPwn(8)</script>",
    "]]><svg onload=qdPwn(9)><!-- --><style>",
    "\"; } </style><script>qdPwn(10)</script>",
    "javascript:qdPwn(11)",
};

// An item of each kind with every field a user fills hostile, saved as an ordinary user,
// tied together as the pages show them; an account with a hostile name and mail; names: the
// role of each id for the crawl.
struct HostileKinds {
  json names = json::object();
  std::string object;
  explicit HostileKinds(const Site& site) {
    testing::SiteStore s(site);
    if (!s.ok()) return;
    int n = 0;
    auto v = [&] { return kHostile[n++ % std::size(kHostile)]; };
    auto add = [&](const char* role, const char* y, std::initializer_list<const char*> fields) {
      qarn::Graph g = qarn::testing::Record({{"y", y}, {"u", "mallory"}});
      for (const char* f : fields) g.Add(f).Add(v());
      g.Add("tags").Add("<img/src=x/onerror=qdPwn(12)>");
      g.Node("tags").Add("topmenu");
      EXPECT_TRUE(s.db().Add(g).ok()) << g.Text();
      std::string id = g.Node("id").String();
      names[id] = role;
      return id;
    };
    object = add("object", "m", {"x1", "x0", "version", "data"});
    s.link("1", "-", object);
    std::string event = add("event", "e", {"x1", "x0", "version", "severity", "prob", "detection"});
    std::string action = add("action", "a", {"x1", "x0", "version", "severity", "prob", "detection", "t0",
                                              "t1", "td", "progress"});
    std::string document = add("document", "i", {"x1", "x0", "version"});
    qarn::Graph doc = divore2::RecordView(s.db()).GetId(document);
    doc.NodeSet("doc", "# Head\n\n<script>qdPwn(20)</script><img src=\"data:,\" onerror=\"qdPwn(21)\">\n\n"
                       ".var ritem.x1\n\n[link](javascript:qdPwn(22))\n");
    EXPECT_TRUE(s.db().Update(doc).ok());
    std::string cause = add("event", "e", {"x1", "x0", "version"});
    s.link(object, "[", event);
    s.link(cause, "→", event);
    s.link(event, "*", action);
    s.link(object, "*", action);
    s.link(object, "∋", document);
    s.link(object, "⊃", cause);
    s.link(action, "⇒", document);
    qarn::Graph user = qarn::FromString("user mallory\npassword mallory-pw\nacl \"\"");
    user.Add("name").Add(kHostile[0]);
    user.Add("email").Add(kHostile[1]);
    EXPECT_TRUE(s.db().AddUser(user, "admin").ok());
    json items = names;
    for (const auto& entry : items.items()) names[divore2::RecordView(s.db()).GetId(entry.key()).Node("uid").String()] = "rev";
    names["1"] = "root";
    names["3"] = "trash";
  }
};

// The administrator visits every page that shows the hostile values: none of them runs, the
// document's own script and handler are refused by the policy, the pages' own scripts all
// pass it, and the list of administrators is what it was.
TEST_F(InBrowser, StoredValuesRunNoScript) {
  Site site(true, {}, testing::kRiskSettings);
  ASSERT_TRUE(site.serving()) << site.log();
  HostileKinds store(site);
  ASSERT_FALSE(store.object.empty());
  auto users = [&] {
    testing::SiteStore s(site);
    std::string out;
    // The list is held while its rows are read: only this handle keeps its node.
    const qarn::Graph list = s.db().Users();
    for (const qarn::Graph& u : list.Out()) out += u.Node("user").String() + ":" + u.Node("acl").String() + " ";
    return out;
  };
  const std::string before = users();
  // The ordinary user types them into the forms too.
  json typed = browser_->Run("hostileForms", site.url(""),
                             {{"user", "mallory"}, {"password", "mallory-pw"}, {"id", store.object},
                              {"values", std::vector<std::string>(std::begin(kHostile), std::end(kHostile))}});
  ASSERT_TRUE(typed.value("ok", false)) << typed.value("error", "") << "\n" << site.log();
  EXPECT_EQ(typed.value("problems", json::array()), json::array());
  json saved = typed["values"].value("saved", json::array());
  EXPECT_EQ(saved.size(), 3u) << typed.dump();
  for (const json& s : saved) EXPECT_TRUE(s.get<std::string>().ends_with(" true")) << s;
  constexpr int kCap = 400;
  json answer = browser_->Run("crawl", site.url(""),
                              {{"user", "admin"}, {"password", testing::kAdminPassword}, {"names", store.names},
                               {"cap", kCap}, {"workers", 3}, {"hostile", true}},
                              std::chrono::seconds(600));
  ASSERT_TRUE(answer.value("ok", false)) << answer.value("error", "") << "\n" << site.log();
  json v = answer.value("values", json::object());
  json failures = v.value("failures", json::array());
  std::string list;
  for (const json& f : failures) list += "  " + f.get<std::string>() + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " faults:\n" << list;
  EXPECT_EQ(v.value("left", json::array()), json::array()) << "more than " << kCap << " pages";
  RecordProperty("pages", static_cast<int>(v.value("visited", json::array()).size()));
  // The document's script, handler and link were met and refused.
  EXPECT_GE(v.value("refused", 0), 2);
  EXPECT_EQ(users(), before);
}

// Refused posts in the browser: an edit page of each kind saved by another session after
// this user opened it (a conflict), and values the store refuses. The hostile values this
// user typed and those the other session saved come back as text, in the fields that post
// them again and beside them, exactly as they were typed; nothing of them runs, and the
// list of administrators stays. The action page held by the other session shows its fields
// disabled.
TEST_F(InBrowser, RefusedPostsBringHostileValuesBackAsText) {
  Site site(true, {}, testing::kRiskSettings);
  ASSERT_TRUE(site.serving()) << site.log();
  const char* const kinds[] = {"object", "event", "document", "index"};
  std::vector<std::string> items;
  std::string action;
  {
    testing::SiteStore s(site);
    ASSERT_TRUE(s.ok());
    for (size_t i = 0; i < std::size(kinds); ++i) {
      items.push_back(s.add({{"x1", "Plain"}, {"y", "m"}, {"in", "1"}, {"_rel_y", "-"}}));
    }
    action = s.add({{"x1", "Check"}, {"y", "a"}, {"in", "1"}, {"_rel_y", "-"}});
    qarn::Graph user = qarn::FromString("user mallory\npassword mallory-pw\nacl \"\"");
    ASSERT_TRUE(s.db().AddUser(user, "admin").ok());
  }
  auto admins = [&] {
    testing::SiteStore s(site);
    std::string out;
    const qarn::Graph list = s.db().Users();
    for (const qarn::Graph& u : list.Out()) out += u.Node("user").String() + ":" + u.Node("acl").String() + " ";
    return out;
  };
  const std::string before = admins();
  json edits = json::array();
  for (size_t i = 0; i < std::size(kinds); ++i) {
    json typed = {{"#x1", kHostile[0]}, {"#x0", kHostile[1]}, {"#version", kHostile[2]}};
    if (std::string(kinds[i]) == "object") typed["#data"] = kHostile[6];
    edits.push_back({{"page", "/edit/" + items[i] + "/" + kinds[i]},
                     {"typed", typed},
                     {"theirs", {{"#x1", kHostile[3]}, {"#x0", kHostile[4]}, {"#version", kHostile[5]}}}});
  }
  json refusals = json::array({
      {{"page", "/add/" + items[0] + "/action?link=*"},
       {"typed", {{"#x1", kHostile[0]}, {"#version", kHostile[1]}, {"#td", kHostile[3]}}},
       {"cause", "value"}},
      {{"page", "/add/" + items[0] + "/event?link=%5B"},
       {"typed", {{"#x1", std::string(kHostile[5]) + "\x01"}, {"#prob", kHostile[2]}}},
       {"cause", "value"}},
  });
  json answer = browser_->Run("hostileOutcomes", site.url(""),
                              {{"user", "admin"}, {"password", testing::kAdminPassword},
                               {"other", {{"user", "mallory"}, {"password", "mallory-pw"}}},
                               {"edits", edits}, {"refusals", refusals}, {"locked", "/edit/" + action + "/action"}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.value("error", "") << "\n" << site.log();
  EXPECT_EQ(answer.value("problems", json::array()), json::array());
  json v = answer.value("values", json::object());
  json outcomes = v.value("outcomes", json::array());
  ASSERT_EQ(outcomes.size(), edits.size() + refusals.size()) << v.dump();
  const json nothing = {{"ran", json::array()}, {"refused", json::array()}};
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const json& o = outcomes[i];
    const bool edit = i < edits.size();
    const json& asked = edit ? edits[i] : refusals[i - edits.size()];
    SCOPED_TRACE(asked.value("page", ""));
    EXPECT_EQ(o.value("cause", ""), edit ? "conflict" : asked.value("cause", ""));
    EXPECT_EQ(o.value("kept", json::object()), asked["typed"]);
    if (edit) {
      // Beside each typed field its current value: the other session's, else still empty.
      json current = json::object();
      for (const auto& [field, value] : asked["typed"].items()) current[field] = asked["theirs"].value(field, "");
      EXPECT_EQ(o.value("current", json::object()), current);
      EXPECT_EQ(o.value("again", ""), "true") << "saving again after the conflict";
    } else {
      EXPECT_EQ(o.value("again", ""), "false") << "the same value refused again";
    }
    EXPECT_EQ(o.value("injected", json::object()), nothing);
    EXPECT_EQ(o.value("afterInjected", json::object()), nothing);
  }
  // The refused duration is named as it was typed.
  EXPECT_NE(outcomes[edits.size()].value("notice", "").find(std::string("\"") + kHostile[3] + "\" is no duration"),
            std::string::npos) << outcomes[edits.size()].dump();
  EXPECT_EQ(v.value("lockNotice", ""), "This item is being edited by mallory at the moment !.");
  EXPECT_TRUE(v.value("lockedFields", false));
  EXPECT_EQ(admins(), before);
}

}  // namespace
}  // namespace vantor::zarvoqd1
