// The browser tests' fixture: one browser for every case of the suite, against qdserver
// serving the compiled-in trees, and a second site serving the shipped trees from disk with
// the test pages of testdata/pages.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "qarn/text.h"
#include "testing/paths.h"
#include "vantor/divore2/db.h"
#include "vantor/zarvoqd1/browser.h"
#include "vantor/zarvoqd1/testing.h"

namespace vantor::zarvoqd1::testing {


// An item in the site's store (a plain child of `in`, with the document `doc`), by id.
inline std::string addItem(const Site& site, const std::string& title, const std::string& in = "1",
                          const std::string& doc = "") {
  auto db = divore2::Open(site.home() + "/data/qd.db");
  if (!db.ok()) return {};
  qarn::Graph item = qarn::FromString("y m\nin " + in + "\n_rel_y -");
  item.Set("x1", title);
  if (!doc.empty()) item.Set("doc", doc);
  std::string id;
  if (db.value->Add(item).ok()) id = item.Node("id").String();
  EXPECT_TRUE(db.value->Close().ok());
  return id;
}

// Two sites, one browser: the compiled-in trees, and on disk the shipped trees with the test
// pages of testdata/pages (an item page, the upload answer).
class InBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site(true, {}, testing::kRiskSettings);
    pump_ = addItem(*site_, "Pump");
    // The print heads show the operator's uploaded logo.
    std::filesystem::create_directories(site_->home() + "/app/file");
    std::filesystem::copy_file(::testing_paths::Source("src/vantor/zarvoqd1/testdata/pages/file/logo.png"),
                               site_->home() + "/app/file/logo.png");
    pages_ = new Site(false, ::testing_paths::Source("src/vantor/zarvoqd1/testdata/pages"));
    valve_ = addItem(*pages_, "Valve");
    browser_ = new Browser(site_->home() + "/browser.log");
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete pages_;
    delete site_;
  }

  void SetUp() override {
    ASSERT_TRUE(site_->serving()) << site_->log();
    ASSERT_TRUE(pages_->serving()) << pages_->log();
    ASSERT_TRUE(browser_->hello().value("ready", false))
        << browser_->hello().dump() << vantor::tessim::testing::read(site_->home() + "/browser.log");
  }

  // Runs the scenario; it must end without an error, and its pages without a problem.
  nlohmann::json run(const std::string& scenario, nlohmann::json args = nlohmann::json::object(),
                     const Site* site = nullptr) {
    site = site ? site : site_;
    args["user"] = "admin";
    args["password"] = testing::kAdminPassword;
    nlohmann::json answer = browser_->Run(scenario, site->url(""), std::move(args));
    EXPECT_TRUE(answer.value("ok", false)) << answer.value("error", "") << "\n" << site->log();
    EXPECT_EQ(answer.value("problems", nlohmann::json::array()), nlohmann::json::array()) << scenario;
    return answer.value("values", nlohmann::json::object());
  }

  static inline Site* site_ = nullptr;
  static inline Site* pages_ = nullptr;
  static inline Browser* browser_ = nullptr;
  static inline std::string pump_, valve_;
};

}  // namespace vantor::zarvoqd1::testing
