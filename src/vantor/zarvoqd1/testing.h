// The application as the tests run it: qdserver in a home folder of its own (a store with the
// account "admin", a free port of 127.0.0.1), serving the compiled-in trees or the same files
// installed below app/ for the disk mode. Stopped by its pid.
//
// Browser tests: one test process per package, so its cases share one browser.
// `vantor/zarvoqd1/testing.h` runs qdserver (`Site`: compiled in, or the static tree and pages
// installed below `app`); `testdata/browser_driver.js` is Chromium (`/usr/bin/chromium`) under
// playwright-core, reading one scenario request a line (`testdata/browser_scenarios.js`) and
// answering with values and the problems its pages met (console errors, failed requests, answers of
// 400 or more), which a case expects empty. `Site(false, extraPages)` adds test pages to the
// shipped ones on disk: the zarvoqd1 tests use `testdata/pages` (an item page with side bar and
// tabs, the upload answer, a print page, a document) until the real pages exist. Pages of other
// packages' browser tests can reuse the driver with scenarios of their own.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "qarn/testing.h"
#include "tessim/testing.h"
#include "testing/paths.h"
#include "vantor/tessim/testing.h"
#include "vantor/tessim/testing_program.h"

namespace vantor::zarvoqd1::testing {

inline const std::string kAdminPassword = "secret-admin";
// The headers of a form that a page of the site posts, with the Origin a browser sends.
inline const std::string kFormType =
    std::string(::tessim::testing::kSameOrigin) + "Content-Type: application/x-www-form-urlencoded\r\n";
// The static tree as the build assembled it, and the shipped pages.
inline const std::string kStaticTree = testing_paths::Binary("src/vantor/zarvoqd1/static_tree");
inline const std::string kPages = testing_paths::Source("src/vantor/zarvoqd1/assets/pages");

// A small risk scale, as scripts/run writes it: the item pages then show risk texts.
inline const char* kRiskSettings = R"([risk]
scale = simple
[risk-simple]
labels
  1 low
  2 medium
  3 high
  4 critical
method
  basic
  0.3
  0.5
  0.7
severity
  1 0.2
  2 0.5
  3 1
probability
  LOW 1e-6
  MEDIUM 1e-4
  HIGH 1e-2
detection
  HIGH 0.9
  MEDIUM 0.5
  LOW 0.1
)";

class Site {
 public:
  // embedded: the compiled-in trees; else app/ holds the static tree and the shipped pages,
  // with the files of `extraPages` (when given) added or put in their place. `settings`, when
  // given, is the home's qd.ini. `beforeStore`, when given, runs with the home before the
  // store is made in its data/ (to mount a file system there).
  explicit Site(bool embedded, const std::string& extraPages = {}, const std::string& settings = {},
                const std::function<void(const std::string& home)>& beforeStore = {}) {
    namespace fs = std::filesystem;
    home_ = dir_.path();
    fs::create_directories(home_ + "/app");
    if (!settings.empty()) std::ofstream(home_ + "/qd.ini") << settings;
    if (!embedded) {
      fs::copy(kStaticTree, home_ + "/app", fs::copy_options::recursive);
      for (const std::string& pages : {kPages, extraPages}) {
        if (!pages.empty()) {
          fs::copy(pages, home_ + "/app", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
      }
    }
    if (beforeStore) beforeStore(home_);
    vantor::tessim::testing::makeStore(home_ + "/data/qd.db", kAdminPassword);
    port_ = vantor::tessim::testing::freePort();
    std::vector<std::string> args = {"-H", "127.0.0.1:" + std::to_string(port_), "-t", "10"};
    if (embedded) args.push_back("-embed");
    program_.emplace(home_, args);
    serving_ = program_->serving(port_);
  }

  bool serving() const { return serving_; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& home() const { return home_; }
  std::string log() const { return program_->log(); }

 private:
  qarn::testing::TempDir dir_{"qd-site"};
  std::string home_;
  uint16_t port_ = 0;
  std::optional<vantor::tessim::testing::Program> program_;
  bool serving_ = false;
};

// Logs in through the login form; the session's cookies, or empty when the login failed.
inline std::string logIn(const Site& site, const std::string& user = "admin",
                         const std::string& password = kAdminPassword) {
  std::string form = "User=" + user + "&Password=" + password + "&Login=Login";
  auto in = ::tessim::testing::Client(site.port())
                .Request("POST", "/", kFormType, form);
  return in ? in->cookieHeader() : "";
}

// The store of a site, opened beside its server, for the records of a test's product.
class SiteStore {
 public:
  explicit SiteStore(const Site& site) {
    auto opened = divore2::Open(site.home() + "/data/qd.db");
    if (opened.ok()) db_ = opened.value;
  }
  bool ok() const { return db_ != nullptr; }
  divore2::Db& db() { return *db_; }
  // Saves a record of these fields; its id.
  std::string add(std::initializer_list<std::pair<const char*, const char*>> fields) {
    qarn::Graph g = qarn::testing::Record(fields);
    EXPECT_TRUE(db_->Add(g).ok()) << g.Text();
    return g.Node("id").String();
  }
  void link(const std::string& in, const std::string& rel, const std::string& out) {
    add({{"y", rel.c_str()}, {"in", in.c_str()}, {"out", out.c_str()}});
  }

 private:
  std::shared_ptr<divore2::Db> db_;
};

}  // namespace vantor::zarvoqd1::testing
