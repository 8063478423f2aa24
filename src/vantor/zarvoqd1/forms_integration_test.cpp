// The add, edit and administration forms over HTTP: each form is fetched, its hidden fields
// are posted back with the visible fields a user fills in, and the store is read afterwards.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/zarvoqd1/testing.h"

namespace vantor::zarvoqd1 {
namespace {

using ::tessim::testing::Client;
using testing::logIn;
using testing::Site;

using testing::kFormType;

// Percent-escapes every byte but letters, digits and `keep`.
std::string percent(std::string_view s, std::string_view keep = "-_.") {
  // Each byte outside letters, digits and `keep` becomes '%' and two uppercase hex digits, high
  // half first: a space (0x20) gives "%20" and '@' gives "%40". With the default keep, the posted
  // form names and values below escape everything but "-_.".
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Reading each byte as unsigned char keeps isalnum's argument in range for bytes above 127 and
  // makes c >> 4 run from 0 to 15. A multi-byte UTF-8 character such as "∋" thus comes out as
  // three %XX groups.
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A request target: the query's separators stay, other bytes are escaped.
std::string target(std::string_view path) { return percent(path, "-_./?=&*:"); }

// Turns the entities the pages print back into the characters typed, so values read from a page
// can be compared with what was posted.
std::string unescape(std::string s) {
  // "&amp;" comes last so that text printed as "&amp;lt;" turns into "&lt;" and stays so; replaced
  // earlier, it would become "<" on the "&lt;" pass.
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&quot;", "\""}, {"&#34;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (auto [from, to] : kEntities) {
    // The search resumes one past the start of the replacement. A "&" produced by replacing
    // "&amp;" is therefore not read again as the start of another entity.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::string_view(from).size(), to);
    }
  }
  return s;
}

// Reads only double-quoted values and wants whitespace before the name, so "name" does not match
// inside "data-name". An absent attribute gives the empty string, which callers take as missing.
std::string attribute(const std::string& tag, const std::string& name) {
  std::smatch m;
  if (std::regex_search(tag, m, std::regex("\\s" + name + "=\"([^\"]*)\""))) return unescape(m[1]);
  return {};
}

// A form as a browser would post it: the action and the values of its inputs and text areas
// in page order (selections are the test's).
struct PageForm {
  // Taken from the opening tag of the form; empty when the page has no post form.
  std::string action;
  // Name and value pairs in page order; a name met twice is kept twice.
  std::vector<std::pair<std::string, std::string>> fields;
};

// Only the first element starting with `<form method="post"` counts, so a page's other forms
// before it are passed over.
PageForm firstForm(const std::string& page) {
  PageForm f;
  size_t start = page.find("<form method=\"post\"");
  if (start == std::string::npos) return f;
  size_t end = page.find("</form>", start);
  // Without a closing tag, substr keeps the rest of the page, since the length past the end is cut
  // to what is there.
  std::string form = page.substr(start, end - start);
  // The action is read from the text up to the first '>', so attributes of the inputs inside
  // cannot be taken for it.
  f.action = attribute(form.substr(0, form.find('>') + 1), "action");
  // Inputs are matched as whole tags and a text area's body up to its first '<'; select elements
  // are not matched, which is why selections must be added by the test.
  const std::regex field("<input[^>]*>|<textarea[^>]*>([^<]*)</textarea>");
  for (auto it = std::sregex_iterator(form.begin(), form.end(), field); it != std::sregex_iterator(); ++it) {
    std::string tag = it->str(), name = attribute(tag, "name");
    // Nameless inputs would post nothing, and file inputs cannot be carried in a urlencoded body.
    if (name.empty() || attribute(tag, "type") == "file") continue;
    // A text area's body is unescaped, so a stored "a < b" printed as "a &lt; b" is posted back
    // unchanged.
    f.fields.emplace_back(name, tag.starts_with("<textarea") ? unescape((*it)[1]) : attribute(tag, "value"));
  }
  return f;
}

// The form's fields with `filled` in their place (a name not among them is added; "obj.tags"
// and "obj1.tags" add a selection after the form's empty value).
std::string body(const PageForm& f, const std::vector<std::pair<std::string, std::string>>& filled) {
  // Works on a copy, so one PageForm can be posted several times with different fills.
  std::vector<std::pair<std::string, std::string>> fields = f.fields;
  for (const auto& [name, value] : filled) {
    // A selection is appended even when the form already has the name. The body then holds the
    // form's empty value followed by, say, "obj.tags=accept", as a browser posts a hidden empty
    // value and then the chosen options.
    bool selection = name == "obj.tags" || name == "obj1.tags";
    // Only the first field of that name takes the value; later ones of the same name keep the
    // page's.
    auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& p) { return p.first == name; });
    if (same != fields.end() && !selection) {
      same->second = value;
    } else {
      fields.emplace_back(name, value);
    }
  }
  std::string out;
  // Joined with '&', names and values escaped alike. {"obj.x1", "Bob's title"} gives
  // "obj.x1=Bob%27s%20title".
  for (const auto& [name, value] : fields) out += (out.empty() ? "" : "&") + percent(name) + "=" + percent(value);
  return out;
}

// Each test gets its own Site as a member, so items, users and sessions never carry over between
// tests. The store is opened a second time from the test beside the server, to seed records and
// read results directly.
class Forms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.serving()) << site_.log();
    // The same file the running server uses, so what the server saves can be read here without
    // going through pages.
    auto opened = divore2::Open(site_.home() + "/data/qd.db");
    ASSERT_TRUE(opened.ok());
    db_ = std::move(opened.value);
    qarn::Graph bob = qarn::FromString("user bob\npassword bobs-secret\nacl engineer");
    // bob is an engineer, not an administrator; the administration and lock tests depend on that
    // difference.
    ASSERT_TRUE(db_->AddUser(bob, "admin").ok());
    admin_ = logIn(site_);
    bob_ = logIn(site_, "bob", "bobs-secret");
    // logIn gives the cookie header lines; a "userid=" cookie is taken as a successful login.
    ASSERT_NE(admin_.find("userid="), std::string::npos);
    ASSERT_NE(bob_.find("userid="), std::string::npos);
  }
  void TearDown() override {
    // db_ stays null when SetUp stopped before opening the store, and there is nothing to close
    // then.
    if (db_) EXPECT_TRUE(db_->Close().ok());
  }

  // `fields` is record text, one field per line; the id is read back from the record after Add.
  std::string add(const std::string& fields) {
    qarn::Graph item = qarn::FromString(fields);
    EXPECT_TRUE(db_->Add(item).ok()) << fields;
    return item.Node("id").String();
  }
  // A new client per request; `who` is the cookie header lines, empty for an anonymous visitor.
  std::optional<::tessim::testing::Reply> get(const std::string& path, const std::string& who) {
    return Client(site_.port()).Request("GET", target(path), who);
  }
  std::optional<::tessim::testing::Reply> post(const std::string& path, const std::string& who,
                                               const std::string& form) {
    // kFormType goes before the cookies, so each post carries the form's content type with the
    // session.
    return Client(site_.port()).Request("POST", target(path), kFormType + who, form);
  }
  // Fetches the form at `page`, posts it filled in; the reply of the post.
  std::optional<::tessim::testing::Reply> submit(const std::string& page, const std::string& who,
                                                 const std::vector<std::pair<std::string, std::string>>& filled,
                                                 std::string* action = nullptr) {
    auto shown = get(page, who);
    // A failed or non-200 fetch is returned as it is, so the caller sees that reply rather than a
    // post to an unknown target.
    if (!shown || shown->status != 200) return shown;
    PageForm f = firstForm(shown->body);
    // An empty action would post to the empty target; the expectation names the page and shows its
    // body.
    EXPECT_FALSE(f.action.empty()) << page << "\n" << shown->body;
    // Lets the test check where the form posts, e.g. that a request's `action` parameter cannot
    // send it off the site.
    if (action) *action = f.action;
    return post(f.action, who, body(f, filled));
  }
  qarn::Graph byTitle(const std::string& title) {
    // The first current record with that title; callers check its id is not empty before using it.
    return divore2::RecordView(*db_).Query("select id from current where x1 = ?1", qarn::VarTexts{{title}}).GetAt(0);
  }
  // The live links y from `in` to `out`.
  int links(const std::string& y, const std::string& in, const std::string& out) {
    // A link is itself a record of kind y, so counting current records with these ends counts the
    // live links; a duplicate link would give 2.
    return divore2::RecordView(*db_).Query("select id from current where y = ?1 and \"in\" = ?2 and out = ?3",
                      qarn::VarTexts{{y, in, out}})
        .Len();
  }

  Site site_{true};
  std::shared_ptr<divore2::Db> db_;
  std::string admin_, bob_;
};

// Each row fetches an add form, fills it and checks the new item's kind, owner, link and fields,
// and also where the form posted.
TEST_F(Forms, AddFormsSaveTheItemAndItsLink) {
  std::string a = add("x1 Pump\ny m\nin 1");
  std::string b = add("x1 Valve\ny m\nin 1");
  std::string t = add("x1 Inspection\ny a\nin 1");
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::pair<std::string, std::string>> filled;
    // For "action never posted off the site" the row asks for //evil.example/x and expects the
    // item's own page.
    std::string action;                 // the form's target
    std::string y;                      // kind of the new item
    std::string linkY, linkIn, linkOut;  // its link; "N" stands for the new item
    std::map<std::string, std::string> saved;
  } cases[] = {
      {.name = "object, plain child", .page = "/add/" + a + "/object",
       .filled = {{"obj.x1", "Seal"}}, .action = "/item/" + a, .y = "m", .linkY = "", .linkIn = "",
       .linkOut = "", .saved = {{"in", a}}},
      {"object, component", "/add/" + a + "/object?link=∋", {{"obj.x1", "Shaft"}}, "/item/" + a, "m", "∋", a, "N", {}},
      {"object, reversed component", "/add/" + a + "/object?link=∈", {{"obj.x1", "Plant"}, {"obj.u", "mallory"}},
       "/item/" + a, "m", "∋", "N", a, {{"u", "admin"}}},
      {"object, reversed effect", "/add/" + a + "/object?link=←", {{"obj.x1", "Cause object"}}, "/item/" + a, "m", "→", "N", a, {}},
      {"action with dates and risk", "/add/" + a + "/action?link=*&type=" + t + "&title=Check seal",
       {{"obj.t0", "2026-01-05T08:00"}, {"obj.t1", "2026-01-09T17:00"}, {"obj.td", "3d"}, {"obj.progress", "40"},
        {"obj.severity", "7"}, {"obj.prob", "HIGH"}, {"obj.detection", "LOW"}, {"obj.tags", "test"}},
       "/item/" + a, "a", "*", a, "N",
       {{"x1", "Check seal"}, {"t0", "2026-01-05T08:00"}, {"t1", "2026-01-09T17:00"}, {"td", "3d"},
        {"progress", "40"}, {"severity", "7"}, {"prob", "HIGH"}, {"detection", "LOW"}, {"tags", "test"}}},
      {"action posted to its target", "/add/" + a + "/action?link=*&action=/item/" + b, {{"obj.x1", "Grease"}},
       "/item/" + b, "a", "*", a, "N", {}},
      {"action never posted off the site", "/add/" + a + "/action?action=//evil.example/x", {{"obj.x1", "Oil"}},
       "/item/" + a, "a", "", "", "", {{"in", a}}},
      {"event", "/add/" + a + "/event?link=[", {{"obj.x1", "Leak"}, {"obj.severity", "5"}}, "/item/" + a + "/events",
       "e", "[", a, "N", {{"severity", "5"}}},
      {"event of the causes page", "/add/" + a + "/event?link=→&rev=1", {{"obj.x1", "Wear"}}, "/item/" + a + "/events",
       "e", "→", "N", a, {}},
      {"document", "/add/" + a + "/doc?link=-", {{"obj.x1", "Manual"}, {"obj.doc", "# Use\n"}}, "/item/" + a, "i",
       "-", a, "N", {{"doc", "# Use\n"}}},
  };
  // Rows share the store, so every row uses a title of its own to find its item by byTitle.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string action;
    auto r = submit(k.page, admin_, k.filled, &action);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(action, k.action);
    std::string title;
    // The title is the typed obj.x1; the "dates and risk" row types none and takes its title from
    // the request.
    for (const auto& [n, v] : k.filled) {
      if (n == "obj.x1") title = v;
    }
    // For that row "Check seal" comes from the page's `title` parameter, so it must appear in
    // `saved`.
    if (title.empty()) title = k.saved.at("x1");
    qarn::Graph n = byTitle(title);
    ASSERT_FALSE(n.Node("id").String().empty()) << title;
    std::string id = n.Node("id").String();
    EXPECT_EQ(n.Node("y").String(), k.y);
    // The owner is always the poster: the "reversed component" row posts obj.u=mallory and still
    // expects admin.
    EXPECT_EQ(n.Node("u").String(), "admin");
    if (!k.linkY.empty()) {
      // "N" is replaced by the new id. For "object, reversed component" the expected link is ∋
      // from the new item to a, though the page asked for ∈.
      EXPECT_EQ(links(k.linkY, k.linkIn == "N" ? id : k.linkIn, k.linkOut == "N" ? id : k.linkOut), 1);
    }
    for (const auto& [field, value] : k.saved) {
      qarn::Graph f = n.Node(field);
      std::string got = f.String();
      // tags is a list of child nodes, so its first entry is compared rather than the node's own
      // text.
      if (field == "tags") got = f.Out().empty() ? "" : f.Out()[0].ThisString();
      EXPECT_EQ(got, value) << field;
    }
  }
  // The action's status tags and type link.
  std::string seal = byTitle("Check seal").Node("id").String();
  // The `type` parameter of the "dates and risk" row adds a ⊃ link from the type t to the new
  // action.
  EXPECT_EQ(links("⊃", t, seal), 1);
  // A type link is kept also without a link to the item.
  auto r = submit("/add/" + a + "/action?type=" + t, admin_, {{"obj.x1", "Typed"}});
  // The page has no `link` parameter here, yet the type link is still expected.
  ASSERT_TRUE(r);
  EXPECT_EQ(links("⊃", t, byTitle("Typed").Node("id").String()), 1);
}

// Checks the reference form's choices and both link directions, then a signature made by a
// non-administrator.
TEST_F(Forms, ReferenceAndSignature) {
  std::string a = add("x1 Pump\ny m\nin 1");
  std::string b = add("x1 Valve\ny m\nin 1");
  add("x1 Noise\ny e\nin 1");
  auto form = get("/add/" + a + "/ref?link=≺", admin_);
  ASSERT_TRUE(form);
  // The heading names the item, the relation and the kind offered.
  EXPECT_NE(form->body.find("Pump. New relation [≺] [object]"), std::string::npos) << form->body;
  EXPECT_NE(form->body.find("<option value=\"" + b + "\">Valve</option>"), std::string::npos);
  // The item itself is not offered as its own reference, and the event Noise is left out of a list
  // of objects.
  EXPECT_EQ(form->body.find("<option value=\"" + a + "\">"), std::string::npos);
  EXPECT_EQ(form->body.find(">Noise<"), std::string::npos);
  ASSERT_TRUE(submit("/add/" + a + "/ref?link=≺", admin_, {{"obj.in", b}}));
  // Choosing b as obj.in makes the link run from b to a.
  EXPECT_EQ(links("≺", b, a), 1);
  // With dir=rev the choice is posted as obj.out, so the link runs from a to b.
  ASSERT_TRUE(submit("/add/" + a + "/ref?link=≺&dir=rev", admin_, {{"obj.out", b}}));
  EXPECT_EQ(links("≺", a, b), 1);

  // A signature is added against a revision's uid, not the item's id, yet its form posts back to
  // the item's signatures page by id.
  std::string uid = divore2::RecordView(*db_).GetId(a).Node("uid").String();
  std::string action;
  auto r = submit("/add/" + uid + "/signature", bob_, {{"obj.doc", "Looks right"}, {"obj.tags", "accept"}}, &action);
  ASSERT_TRUE(r);
  EXPECT_EQ(action, "/item/" + a + "/signatures");
  // Signatures are records of kind "✓" whose "in" is the signed uid.
  qarn::Graph sign = divore2::RecordView(*db_).Query("select id from current where y = '✓' and \"in\" = ?1", qarn::VarTexts{{uid}}).GetAt(0);
  EXPECT_EQ(sign.Node("u").String(), "bob");
  EXPECT_EQ(sign.Node("doc").String(), "Looks right");
  ASSERT_EQ(sign.Node("tags").Out().size(), 1u);
  EXPECT_EQ(sign.Node("tags").Out()[0].ThisString(), "accept");
}

// Request parameters printed on the page must come out as text, whether in the heading or in
// attributes.
TEST_F(Forms, RequestValuesAreEscaped) {
  std::string a = add("x1 Pump\ny m\nin 1");
  auto r = get("/add/" + a + "/event?type=<script>x</script>&link=\"><b>", admin_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("<script>x"), std::string::npos);
  // The `type` value shows in the heading with its angle brackets escaped.
  EXPECT_NE(r->body.find("New &lt;script&gt;x&lt;/script&gt;"), std::string::npos) << r->body;
  // The quote of the `link` value must not close an attribute and start markup.
  EXPECT_EQ(r->body.find("\"><b>"), std::string::npos);
}

// The first GET takes the edit lock for admin; the second, as bob, must be told who holds it.
TEST_F(Forms, EditFormsAndTheEditLock) {
  // The title is quoted in record text because it holds a space.
  std::string a = add("x1 \"Replace seal\"\ny a\nin 1\nseverity 3\ntags\n  done\n  test");
  auto first = get("/edit/" + a + "/action", admin_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body.find("This item is being edited by"), std::string::npos);
  // A stored tag is shown selected in the page's options.
  EXPECT_NE(first->body.find("<option selected>done</option>"), std::string::npos);
  EXPECT_NE(first->body.find("value=\"Replace seal\""), std::string::npos) << first->body;
  auto second = get("/edit/" + a + "/action", bob_);
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("This item is being edited by <b>admin</b> at the moment !."), std::string::npos);

  // Saving with every tag cleared stores an empty list and releases the lock.
  PageForm f = firstForm(first->body);
  EXPECT_EQ(f.action, "/item/" + a);
  auto saved = post(f.action, admin_, body(f, {{"obj.x1", "Replace seal 2"}, {"obj.u", "mallory"}}));
  ASSERT_TRUE(saved);
  qarn::Graph now = divore2::RecordView(*db_).GetId(a);
  EXPECT_EQ(now.Node("x1").String(), "Replace seal 2");
  EXPECT_EQ(now.Node("y").String(), "a");
  EXPECT_EQ(now.Node("u").String(), "admin");
  EXPECT_TRUE(now.Node("tags").Out().empty()) << now.Text();
  // Saving releases the lock, so bob no longer sees the notice.
  auto after = get("/edit/" + a + "/action", bob_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body.find("This item is being edited by"), std::string::npos);

  // The object form keeps its data; an update by a GET saves nothing.
  std::string m = add("x1 Motor\ny m\nin 1\ndoc \"a < b\"");
  auto shown = get("/edit/" + m + "/object", admin_);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->body.find(">a &lt; b</textarea>"), std::string::npos) << shown->body;
  ASSERT_TRUE(submit("/edit/" + m + "/object", admin_, {{"obj.x1", "Motor"}, {"obj.data", "power 2kW"}}));
  EXPECT_EQ(divore2::RecordView(*db_).GetId(m).Node("data").String(), "power 2kW");
  EXPECT_EQ(divore2::RecordView(*db_).GetId(m).Node("doc").String(), "a < b");
  // A GET carrying the update parameters must change nothing, so the title stays "Motor".
  ASSERT_TRUE(get("/item/" + m + "?f=upd&obj.id=" + m + "&obj.x1=Changed", admin_));
  EXPECT_EQ(divore2::RecordView(*db_).GetId(m).Node("x1").String(), "Motor");
  // The index kind of the edit page posts to the document page rather than the item page.
  auto index = get("/edit/" + m + "/index", admin_);
  ASSERT_TRUE(index);
  EXPECT_EQ(firstForm(index->body).action, "/doc/" + m);
}

TEST_F(Forms, AdministrationNeedsAnAdministrator) {
  // Already urlencoded ("%40" for '@'), since post sends the body as given.
  const std::string carol = "obj.user=carol&obj.name=Carol&obj.password=carols-secret&obj.email=c%40x&obj.acl=engineer";
  struct Case {
    const char* name;
    std::string method, path, who, form;
    std::vector<std::string> shown, absent;
    // Whether carol should exist after the row; rows run in order and share the store.
    bool carolExists;
  } cases[] = {
      {.name = "list refused", .method = "GET", .path = "/admin/users", .who = bob_, .form = "",
       .shown = {"Only an administrator can manage users."}, .absent = {"userList"},
       .carolExists = false},
      {"add form refused", "GET", "/admin/users/add", bob_, "", {"Only an administrator"}, {"obj.password"}, false},
      {"add refused", "POST", "/admin/users", bob_, "f=addUser&" + carol, {"Only an administrator can manage users."}, {}, false},
      {"add on /admin refused", "POST", "/admin", bob_, "f=addUser&" + carol, {"Only an administrator can manage users."}, {"cleanForm"}, false},
      {"add by a GET", "GET", "/admin/users?f=addUser&" + carol, admin_, "", {"userList"}, {"carol"}, false},
      {"added", "POST", "/admin/users", admin_, "f=addUser&" + carol, {"<td>carol</td>", "<td>Carol</td>"}, {"Only an administrator", "$2b$"}, true},
      {"edit form", "GET", "/admin/users/carol/edit", admin_, "", {"value=\"Carol\"", "value=\"engineer\""}, {"$2b$"}, true},
      {"delete refused", "POST", "/admin/users", bob_, "f=delUser&delId=carol", {"Only an administrator"}, {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = k.method == "GET" ? get(k.path, k.who) : post(k.path, k.who, k.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    for (const std::string& s : k.shown) EXPECT_NE(r->body.find(s), std::string::npos) << s << "\n" << r->body;
    for (const std::string& s : k.absent) EXPECT_EQ(r->body.find(s), std::string::npos) << s << "\n" << r->body;
    // An unknown user gives an empty "user" node, which is read here as "does not exist".
    EXPECT_EQ(!db_->GetUser("carol").Node("user").String().empty(), k.carolExists);
  }

  // The edit form saved with the password left empty keeps the password.
  auto edited = submit("/admin/users/carol/edit", admin_,
                       {{"obj.name", "Carol C"}, {"obj.password", ""}, {"obj.acl", "engineer"}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(db_->GetUser("carol").Node("name").String(), "Carol C");
  // Logging in with the first password proves it was kept.
  EXPECT_NE(logIn(site_, "carol", "carols-secret").find("userid="), std::string::npos);

  auto deleted = post("/admin/users", admin_, "f=delUser&delId=carol");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(db_->GetUser("carol").Node("user").String().empty());

  // Cleaning the store: refused for an engineer and for a GET, done for the administrator.
  std::string m = add("x1 Motor\ny m\nin 1");
  // The update makes a second revision of m, which the cleaning must flatten.
  qarn::Graph changed = divore2::RecordView(*db_).GetId(m);
  changed.Set("x1", std::string("Motor 2"));
  ASSERT_TRUE(db_->Update(changed).ok());
  auto refused = post("/admin", bob_, "f=cleanDB");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->body.find("Only an administrator can clean the database."), std::string::npos);
  // The administrator's GET with f=cleanDB must leave both revisions.
  ASSERT_TRUE(get("/admin?f=cleanDB", admin_));
  EXPECT_EQ(divore2::RecordView(*db_).Revisions(m).Len(), 2);
  auto cleaned = post("/admin", admin_, "f=cleanDB");
  ASSERT_TRUE(cleaned);
  EXPECT_NE(cleaned->body.find("The database has been flatenned. All history is lost."), std::string::npos);
  // After the posted clean only one revision of m remains.
  EXPECT_EQ(divore2::RecordView(*db_).Revisions(m).Len(), 1);
}

// Only the session cookie, without the login cookie: what a session alone keeps.
std::string sessionOnly(const std::string& cookies) {
  std::smatch m;
  if (!std::regex_search(cookies, m, std::regex("sessid=[^;\r]*"))) return {};
  return "Cookie: " + m.str() + "\r\n";
}

// Deleting an account or setting its password ends every session of that user (the browser is
// sent to the login at its next request); other changes of the account, and other users, keep
// theirs.
TEST_F(Forms, AccountChangesEndTheUsersSessions) {
  // Posted before every change, so dave exists with daves-secret whatever the last round left:
  // after "deleted" it adds him again, after the new password it sets the old one back.
  const std::string create = "f=addUser&obj.user=dave&obj.password=daves-secret&obj.acl=engineer";
  struct Change {
    const char* name;
    std::string form;
    bool endsDaves;
    // Checked by logging in after the change; empty means no login is tried.
    std::string password;  // dave's afterwards; empty: none
  } changes[] = {
      {.name = "deleted", .form = "f=delUser&delId=dave", .endsDaves = true, .password = ""},
      {"password set by the administrator", "f=addUser&obj.user=dave&obj.password=new-secret&obj.acl=engineer", true,
       "new-secret"},
      {"name and acl changed", "f=addUser&obj.user=dave&obj.name=Dave%20D&obj.acl=reviewer", false, "daves-secret"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(post("/admin/users", admin_, create));
    std::string dave = logIn(site_, "dave", "daves-secret");
    ASSERT_NE(dave.find("userid="), std::string::npos);
    // dave's and bob's full cookies and their session cookies alone, plus the administrator, so a
    // session cut off without its login cookie is caught as well.
    struct Visitor {
      const char* name;
      std::string cookies;
      bool loggedInAfter;
    } visitors[] = {
        {.name = "dave", .cookies = dave, .loggedInAfter = !c.endsDaves},
        {"dave's session alone", sessionOnly(dave), !c.endsDaves},
        {"bob", bob_, true},
        {"bob's session alone", sessionOnly(bob_), true},
        {"the administrator", admin_, true},
    };
    // All of them must be logged in before the change, or an ended session would prove nothing.
    for (const Visitor& v : visitors) {
      SCOPED_TRACE(v.name);
      ASSERT_FALSE(v.cookies.empty());
      auto before = get("/item/1", v.cookies);
      ASSERT_TRUE(before);
      EXPECT_EQ(before->status, 200);
    }

    auto changed = post("/admin/users", admin_, c.form);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    for (const Visitor& v : visitors) {
      SCOPED_TRACE(v.name);
      auto after = get("/item/1", v.cookies);
      ASSERT_TRUE(after);
      if (v.loggedInAfter) {
        EXPECT_EQ(after->status, 200);
      } else {
        // An ended session is redirected (a 3xx) to the login page, with the asked page as
        // `redirect`.
        EXPECT_EQ(after->status / 100, 3) << after->body;
        EXPECT_EQ(after->header("Location"), "/login?redirect=/item/1");
      }
    }
    // After a password change only the new password logs dave in.
    if (!c.password.empty()) EXPECT_NE(logIn(site_, "dave", c.password).find("userid="), std::string::npos);
  }
}


// The notice of a post's answer: "ok" or the cause, and its text.
std::pair<std::string, std::string> notice(const std::string& page) {
  // Wants data-ok and then an optional data-cause of lowercase letters. `data-ok="false"
  // data-cause="locked"` gives {"locked", text}, and a page without the element gives {"none",
  // ""}.
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("id=\"postOutcome\" data-ok=\"(true|false)\"(?: data-cause=\"([a-z]*)\")?>([^<]*)<")))
    return {"none", ""};
  // The text stops at the first '<' and is unescaped, so "Admin&#39;s" compares as "Admin's".
  return {m[1] == "true" ? "ok" : std::string(m[2]), unescape(m[3])};
}

// The typed value of a field in the form that a refused post brings back.
std::string kept(const std::string& page, const std::string& field) {
  // Only the form marked retryForm counts. The sentinels tell a missing form or field apart from a
  // field kept empty.
  if (page.find("id=\"retryForm\"") == std::string::npos) return "<no form>";
  PageForm f = firstForm(page);
  for (const auto& [name, value] : f.fields) {
    if (name == field) return value;
  }
  return "<no field>";
}

// Posts as a page of the site sends them (kFormType carries its Origin), and what the answer
// tells the person who posted.
class Posts : public Forms {
 protected:
  // Fetches the form at `page` as `who` and posts it filled in.
  std::optional<::tessim::testing::Reply> fill(const std::string& page, const std::string& who,
                                               const std::vector<std::pair<std::string, std::string>>& filled) {
    // Same as submit but with no expectation on the action, for posts whose refusal is the point.
    auto shown = get(page, who);
    if (!shown || shown->status != 200) return shown;
    PageForm f = firstForm(shown->body);
    return post(f.action, who, body(f, filled));
  }
};

TEST_F(Posts, EveryRefusalNamesItsCauseAndKeepsTheInput) {
  std::string a = add("x1 Pump\ny m\nin 1");
  std::string act = add("x1 Check\ny a\nin 1");
  const std::string typedDoc = "line one\nline two with <b> & \"quotes\"";
  // The GET alone takes the lock for admin; nothing is saved.
  auto taken = get("/edit/" + act + "/action", admin_);  // the administrator's edit lock
  ASSERT_TRUE(taken);
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::pair<std::string, std::string>> filled;
    // cause is the data-cause; says must start the notice; field and typed are what the
    // brought-back form must hold.
    std::string cause, says, field, typed;
  } cases[] = {
      {.name = "another user's edit lock", .page = "/edit/" + act + "/action", .filled = {{"obj.x1", "Bob's check"}, {"obj.doc", typedDoc}},
       .cause = "locked", .says = "Not saved: this item is being edited by admin at the moment.", .field = "obj.x1", .typed = "Bob's check"},
      {"a control byte", "/add/" + a + "/object?link=∋", {{"obj.x1", "Seal\x01"}, {"obj.doc", typedDoc}},
       "value", "Not saved: Title (obj.x1) holds a control character (byte 0x01)", "obj.doc", typedDoc},
      {"a duration without unit", "/add/" + a + "/action?link=*", {{"obj.x1", "Grease"}, {"obj.td", "20"}},
       "value", "Not saved: Expected duration (obj.td) \"20\" is no duration", "obj.td", "20"},
      {"a date that is none", "/add/" + a + "/action", {{"obj.x1", "Oil"}, {"obj.t1", "2027-13-01T08:00"}},
       "value", "Not saved: End (obj.t1) \"2027-13-01T08:00\" is no date and time", "obj.x1", "Oil"},
      {"a percentage out of range", "/edit/" + a + "/object", {{"obj.x1", "Pump 2"}, {"obj.progress", "250"}},
       "value", "Not saved: Completed % (obj.progress)", "obj.x1", "Pump 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Counted before each post so that a refusal adding any record is caught.
    int64_t before = divore2::RecordView(*db_).Query("select id from current", {}).Len();
    auto r = fill(k.page, bob_, k.filled);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto [cause, says] = notice(r->body);
    EXPECT_EQ(cause, k.cause) << r->body;
    // Compared as a prefix, since the percentage row's text goes on past the field name.
    EXPECT_EQ(says.substr(0, k.says.size()), k.says);
    EXPECT_EQ(kept(r->body, k.field), k.typed);
    // typedDoc holds "<b> &"; were it printed raw, that text would appear unescaped.
    EXPECT_EQ(r->body.find("with <b> &"), std::string::npos) << "typed text printed raw";
    EXPECT_EQ(divore2::RecordView(*db_).Query("select id from current", {}).Len(), before);
  }
  // Neither refused edit changed the stored titles.
  EXPECT_EQ(divore2::RecordView(*db_).GetId(act).Node("x1").String(), "Check");
  EXPECT_EQ(divore2::RecordView(*db_).GetId(a).Node("x1").String(), "Pump");
  // Told "being edited by", Bob cannot even type: the fields are disabled.
  auto told = get("/edit/" + act + "/action", bob_);
  ASSERT_TRUE(told);
  // bob's fields are disabled as a group, so he cannot type into the locked form.
  EXPECT_NE(told->body.find("<fieldset disabled id=\"lockedFields\">"), std::string::npos);

  // The form a refusal brings back posts what was typed once the cause is gone.
  auto refused = fill("/add/" + a + "/action?link=*", bob_, {{"obj.x1", "Grease"}, {"obj.td", "20"}});
  ASSERT_TRUE(refused);
  // The brought-back form still posts to the item page and carries the link, so fixing the
  // duration alone saves it.
  PageForm retry = firstForm(refused->body);
  EXPECT_EQ(retry.action, "/item/" + a);
  // "20h" carries a unit, where the bare "20" was refused.
  auto saved = post(retry.action, bob_, body(retry, {{"obj.td", "20h"}}));
  ASSERT_TRUE(saved);
  EXPECT_EQ(notice(saved->body), std::make_pair(std::string("ok"), std::string("Saved.")));
  qarn::Graph grease = byTitle("Grease");
  EXPECT_EQ(grease.Node("td").String(), "20h");
  // The link asked for in the first, refused post is made by the retry.
  EXPECT_EQ(links("*", a, grease.Node("id").String()), 1);
}

TEST_F(Posts, TwoSessionsOnOneEditPage) {
  // Each edit kind is opened on a record of kind "m"; the conflict check is expected on every one.
  for (const char* kind : {"action", "event", "object", "document", "index"}) {
    SCOPED_TRACE(kind);
    std::string id = add("x1 First\ny m\nin 1\ndoc \"first text\"");
    const std::string page = "/edit/" + id + "/" + kind;
    // Both open the form; on the action page the administrator holds the lock.
    auto adminForm = get(page, admin_);
    auto bobForm = get(page, bob_);
    ASSERT_TRUE(adminForm && bobForm);
    // Both forms are read before either save, so bob's holds the state admin is about to change.
    PageForm mine = firstForm(adminForm->body), his = firstForm(bobForm->body);
    auto first = post(mine.action, admin_, body(mine, {{"obj.x1", "Admin's title"}}));
    ASSERT_TRUE(first);
    EXPECT_EQ(notice(first->body).first, "ok") << first->body;
    // Bob's form was loaded before that save: his save is refused, his text kept, and the
    // current values stand beside his.
    auto stale = post(his.action, bob_, body(his, {{"obj.x1", "Bob's title"}, {"obj.doc", "bob's text"}}));
    ASSERT_TRUE(stale);
    EXPECT_EQ(notice(stale->body).first, "conflict") << stale->body;
    EXPECT_NE(notice(stale->body).second.find("admin changed this item after you opened it"), std::string::npos);
    EXPECT_EQ(kept(stale->body, "obj.x1"), "Bob's title");
    EXPECT_EQ(kept(stale->body, "obj.doc"), "bob's text");
    // The current value stands beside his field, escaped ("&#39;" for the apostrophe).
    EXPECT_NE(stale->body.find("data-field=\"obj.x1\">Current: Admin&#39;s title</div>"), std::string::npos)
        << stale->body;
    EXPECT_EQ(divore2::RecordView(*db_).GetId(id).Node("x1").String(), "Admin's title");
    // Having seen them, he saves again and his values stand.
    PageForm retry = firstForm(stale->body);
    // Nothing new is filled: the brought-back form posts bob's kept values. It is accepted where
    // the stale one was not.
    auto again = post(retry.action, bob_, body(retry, {}));
    ASSERT_TRUE(again);
    EXPECT_EQ(notice(again->body).first, "ok") << again->body;
    EXPECT_EQ(divore2::RecordView(*db_).GetId(id).Node("x1").String(), "Bob's title");
    EXPECT_EQ(divore2::RecordView(*db_).GetId(id).Node("doc").String(), "bob's text");
  }
}

TEST_F(Posts, TheRootStaysAndLockedItemsStayPut) {
  std::string a = add("x1 Pump\ny m\nin 1");
  std::string b = add("x1 Valve\ny m");
  std::string act = add("x1 Check\ny a\nin 1");
  // A link record ∋ from a to b, so b is below a and moving a below b must be refused.
  add("y ∋\nin " + a + "\nout " + b);
  // The GET gives admin the lock on act, so bob's deletes and moves of it are refused.
  ASSERT_TRUE(get("/edit/" + act + "/action", admin_));  // the administrator's edit lock
  const std::string locked = "this item is being edited by admin at the moment.";
  struct Case {
    const char* name;
    std::string who, path, form, says;
  } cases[] = {
      {.name = "root below its child", .who = admin_, .path = "/item/1", .form = "f=move&srcId=1&destId=" + a + "&rel=∋",
       .says = "Not moved: the root cannot be moved."},
      {"item below its own component", admin_, "/item/" + a, "f=move&srcId=" + a + "&destId=" + b + "&rel=∋",
       "Not moved: an item cannot be moved below itself or an item below it."},
      {"root marked deleted", admin_, "/item/1", "f=upd&obj.id=1&obj._DELETED=",
       "Not saved: the root and the trash cannot be deleted."},
      {"trash marked deleted", admin_, "/item/3", "f=add&obj.id=3&obj._DELETED=",
       "Not saved: the root and the trash cannot be deleted."},
      {"root deleted", admin_, "/item/1", "f=del&delId=1", "Not deleted: the root and the trash cannot be deleted."},
      {"locked item deleted", bob_, "/item/1", "f=del&delId=" + act, "Not deleted: " + locked},
      {"locked item moved", bob_, "/item/1", "f=move&srcId=" + act + "&destId=3&rel=-", "Not moved: " + locked},
      {"locked item moved away", bob_, "/item/1", "f=move&srcId=" + act + "&destId=", "Not moved: " + locked},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string form = k.form;
    // post sends the body unescaped, so each "∋" (three bytes) is written as its escaped bytes.
    // The search restarts from the start because each replacement removes one.
    for (size_t at = form.find("∋"); at != std::string::npos; at = form.find("∋")) form.replace(at, 3, "%E2%88%8B");
    auto r = post(k.path, k.who, form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Only the notice's text is compared; each case must be refused with its own reason.
    EXPECT_EQ(notice(r->body).second, k.says) << r->body;
  }
  // Root and trash keep their titles, so neither was deleted nor changed.
  EXPECT_EQ(divore2::RecordView(*db_).GetId("1").Node("x1").String(), "Home");
  EXPECT_EQ(divore2::RecordView(*db_).GetId("3").Node("x1").String(), "Trash");
  EXPECT_EQ(links("∋", a, b), 1);
  EXPECT_EQ(divore2::RecordView(*db_).GetId(act).Node("x1").String(), "Check");
  // The root has no parent by ∋, so the move below a was not made.
  EXPECT_EQ(divore2::NavigationView(*db_).RelatedUp("1", "∋", "", "x1").Len(), 0);
  // Pages still answer, and the holder may delete.
  auto home = get("/item/1", admin_);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  // The lock holder may delete what others may not.
  auto deleted = post("/item/1", admin_, "f=del&delId=" + act);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(notice(deleted->body).second, "Deleted.");
  EXPECT_FALSE(divore2::RecordView(*db_).GetId(act));
}

// A small file system mounted for one test, which the test fills; detached when the guard
// ends.
class Mount {
 public:
  // A 4 MiB tmpfs over `dir`; mounting needs privilege, so false lets the caller skip. dir_ is set
  // only on success, so the destructor detaches only what was mounted.
  bool small(const std::string& dir) {
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0) return false;
    dir_ = dir;
    return true;
  }
  ~Mount() {
    // A lazy detach, which succeeds even while the server still holds the store open.
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // Takes all but `leave` bytes of the free space.
  bool fill(uint64_t leave) {
    struct statvfs s {};
    if (::statvfs(dir_.c_str(), &s) != 0) return false;
    uint64_t free = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
    if (free <= leave) return true;
    std::ofstream(dir_ + "/filler", std::ios::binary) << std::string(free - leave, 'x');
    return true;
  }
  // Removing the filler frees its space at once for the retry.
  void empty() { std::filesystem::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
};

// Posts of the add form below the root as the administrator of the server on `port`.
struct AddPoster {
  // Logs in by posting the login form to "/". admin_ stays empty when there is no reply, which the
  // tests check through "userid=".
  explicit AddPoster(uint16_t port) : port_(port) {
    auto in = Client(port).Request("POST", "/", kFormType, "User=admin&Password=" + testing::kAdminPassword + "&Login=Login");
    if (in) admin_ = in->cookieHeader();
  }
  std::optional<::tessim::testing::Reply> send(const std::string& path, const std::string& form) const {
    return Client(port_).Request("POST", target(path), kFormType + admin_, form);
  }
  std::optional<::tessim::testing::Reply> add(const std::string& title) const {
    // The add form below the root with a ∋ link. If the fetch fails, the empty page gives an empty
    // action, and the post goes to the empty target.
    auto shown = Client(port_).Request("GET", target("/add/1/object?link=∋"), admin_);
    PageForm f = firstForm(shown ? shown->body : "");
    // The doc is filled as well, so the refused form must keep two fields.
    return send(f.action, body(f, {{"obj.x1", title}, {"obj.doc", "typed for " + title}}));
  }
  uint16_t port_;
  std::string admin_;
};

// The store file is read-only to the server, and the post must be refused with the cause named and
// the typed fields kept.
TEST(StoreFiles, AReadOnlyStoreIsNamed) {
  // A store file its server may not write: the server runs as an unprivileged user and the
  // file is read-only to it (the folder is not, so SQLite opens the file read-only).
  qarn::testing::TempDir dir("qd-ro");
  const std::string home = dir.path();
  std::filesystem::create_directories(home + "/app");
  ASSERT_TRUE(vantor::tessim::testing::makeStore(home + "/data/qd.db", testing::kAdminPassword));
  constexpr uid_t kNobody = 65534;
  // Only root can hand the files to another user and run the server as that user. Otherwise the
  // server runs as the test's own user, and chmod 0444 alone must make the file unwritable to it.
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
      ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod((home + "/data/qd.db").c_str(), 0444), 0);
  const uint16_t port = vantor::tessim::testing::freePort();
  const std::string id = std::to_string(kNobody);
  std::optional<vantor::tessim::testing::Program> server;
  if (root) {
    // setpriv starts the server under the unprivileged uid and gid with no extra groups.
    server.emplace(home, std::vector<std::string>{"--reuid=" + id, "--regid=" + id, "--clear-groups",
                                                  vantor::tessim::testing::kProgram, "-H",
                                                  "127.0.0.1:" + std::to_string(port), "-t", "10", "-embed"},
                   std::vector<std::string>{}, "setpriv");
  } else {
    server.emplace(home, std::vector<std::string>{"-H", "127.0.0.1:" + std::to_string(port), "-t", "10", "-embed"});
  }
  // A server that refuses to start on such a store is skipped, not failed.
  if (!server->serving(port)) GTEST_SKIP() << "the server does not serve a store it cannot write: " << server->log();
  AddPoster poster(port);
  ASSERT_NE(poster.admin_.find("userid="), std::string::npos) << server->log();
  auto r = poster.add("Seal");
  ASSERT_TRUE(r);
  // The cause "readonly" and its text are both checked.
  EXPECT_EQ(notice(r->body), std::make_pair(std::string("readonly"), std::string("Not saved: the store is read-only.")));
  EXPECT_EQ(kept(r->body, "obj.x1"), "Seal");
  EXPECT_EQ(kept(r->body, "obj.doc"), "typed for Seal");
}

TEST(StoreFiles, AFullDiskIsNamedAndNothingHalfSaved) {
  // The file system is detached before the site's folder is removed.
  std::optional<Site> made;
  // Declared after `made`, so it is destroyed first: the tmpfs is detached before the Site removes
  // its folder.
  Mount disk;
  bool mounted = false;
  // The callback gets the site's home before the server starts, so the store is created on the
  // small file system.
  made.emplace(true, std::string(), std::string(), [&](const std::string& home) { mounted = disk.small(home + "/data"); });
  if (!mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  Site& site = *made;
  ASSERT_TRUE(site.serving()) << site.log();
  AddPoster poster(site.port());
  // 64 KiB are left, so a few adds succeed before the disk runs out.
  ASSERT_TRUE(disk.fill(64 << 10));
  std::optional<::tessim::testing::Reply> full;
  std::string refused;
  // At most 100 adds; the first that is not "ok" is kept with its title.
  for (int n = 0; n < 100 && !full; ++n) {
    std::string title = "Part " + std::to_string(n);
    auto r = poster.add(title);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    if (notice(r->body).first != "ok") {
      full = r;
      refused = title;
    }
  }
  ASSERT_TRUE(full) << "the disk never filled";
  EXPECT_EQ(notice(full->body), std::make_pair(std::string("full"), std::string("Not saved: the disk of the store is full.")));
  EXPECT_EQ(kept(full->body, "obj.x1"), refused);
  EXPECT_EQ(kept(full->body, "obj.doc"), "typed for " + refused);

  // With room again the form brought back saves what was typed.
  disk.empty();
  PageForm retry = firstForm(full->body);
  auto saved = poster.send(retry.action, body(retry, {}));
  ASSERT_TRUE(saved);
  EXPECT_EQ(notice(saved->body).first, "ok") << saved->body;
  // Opened after the server's saves, to read what actually reached the file.
  auto db = divore2::Open(site.home() + "/data/qd.db");
  ASSERT_TRUE(db.ok());
  // Every part saved is below the root, the refused one once.
  qarn::Graph parts = divore2::RecordView(*db.value).Query("select id from current where x1 like 'Part %'", {});
  EXPECT_GT(parts.Len(), 0);
  for (const qarn::Graph& p : parts.Out()) {
    SCOPED_TRACE(p.Node("x1").String());
    EXPECT_EQ(divore2::RecordView(*db.value).Query("select id from current where y = '∋' and \"in\" = '1' and out = ?1",
                              qarn::VarTexts{{p.Node("id").String()}}).Len(), 1);
  }
  // The refused title is stored once: the refusal saved nothing, and the retry saved it only once.
  EXPECT_EQ(divore2::RecordView(*db.value).Query("select id from current where x1 = ?1", qarn::VarTexts{{refused}}).Len(), 1);
  EXPECT_TRUE(db.value->Close().ok());
}

}  // namespace
}  // namespace vantor::zarvoqd1
