/*
 * Tests LoadSettings and RiskConfig against qd.ini files written into a fresh temporary folder for
 * each test. The fixture makes that folder, captures every log line into log_ so tests can check
 * what was reported, and removes the folder afterwards. The cases cover a missing file (only the
 * two initialized defaults, a null risk graph and a logged reason), an empty file's defaults, a
 * file setting every key, and RiskConfig attaching a scale section's nodes instead of copying
 * them.
 */
#include "vantor/tessim/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "qarn/logging.h"
#include "qarn/testing.h"

namespace vantor::tessim {
namespace {

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer,
    // which tmpl.data() gives.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-settings-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // Each line is stored with a newline so a test can search log_ for a message such as "No
    // qd.ini file: ".
    qarn::logging::SetSink([this](std::string_view line) { log_ += std::string(line) + "\n"; });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is replaced before the fixture goes away.
    qarn::logging::SetSink({});
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& text) {
    std::string path = dir_ + "/qd.ini";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // LoadSettings reads it.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_, log_;
};

// Nothing is written, so the path names no file.
TEST_F(SettingsFile, MissingFileGivesTheTwoDefaultsAndNoRisk) {
  Settings s = LoadSettings(dir_ + "/qd.ini");
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.database, "qd.db");
  EXPECT_EQ(s.userdb, "sqlite");
  EXPECT_FALSE(s.logging);
  EXPECT_EQ(s.port, 0);
  EXPECT_TRUE(s.risk.isNull());
  EXPECT_NE(log_.find("No qd.ini file: "), std::string::npos) << log_;
}

TEST_F(SettingsFile, DefaultsOfAnEmptyFile) {
  Settings s = LoadSettings(write("# nothing\n"));
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.port, 80);
  EXPECT_EQ(s.database, "qd.db");
  EXPECT_EQ(s.userdb, "sqlite");
  EXPECT_FALSE(s.browser);
  EXPECT_FALSE(s.embed);
  EXPECT_TRUE(s.logging);
  EXPECT_EQ(s.httpTimeout, 30);
  EXPECT_EQ(s.sessionTimeout, 30);
  EXPECT_EQ(s.user, "");
  EXPECT_EQ(s.acmeDirectory, "");
  EXPECT_EQ(s.acmeCa, "");
  EXPECT_EQ(s.acmeHttpPort, 80);
  EXPECT_EQ(s.acmeHttpsPort, 443);
  EXPECT_EQ(s.render.valueBytes, size_t{64} << 20);
  EXPECT_EQ(s.render.listItems, size_t{1} << 20);
  EXPECT_EQ(s.render.outputBytes, size_t{64} << 20);
  EXPECT_EQ(s.render.cpu.count(), 10000);
  // With no [risk] section the graph still holds scale, pmin and rmin at their defaults, and there
  // is no risk-simple section to add.
  EXPECT_EQ(qarn::testing::Dump(s.risk), "scale(simple) pmin(1e-09) rmin(1e-07)");
}

TEST_F(SettingsFile, ReadsEveryKey) {
  Settings s = LoadSettings(write(
      "browser = true\nembed = true\nlogging = false\n"
      "[server]\nport = 8080\ntimeout = 5 # seconds\n"
      "[database]\nfile = \"my.db\"\n"
      "[users]\nmethod = htaccess\nuser = anna\n"
      "[session]\ntimeout = 12\n"
      "[risk]\nscale = ap\nprobability_min = 1e-6\nrisk_min = 0.5\n"
      "[risk-ap]\nlabels\n  1 low\n  2 high\nmethod ap2019\n"
      "[risk-simple]\nlabels\n  1 other\n"
      "[acme]\ndirectory = https://ca.test/dir\nca = /etc/ca.pem\nhttp_port = 8080\nhttps_port = 8443\n"
      "[render]\nmax_value_bytes = 1000\nmax_list_items = 50\nmax_output_bytes = 4000\nmax_cpu_ms = 300\n"));
  EXPECT_TRUE(s.browser);
  EXPECT_TRUE(s.embed);
  EXPECT_FALSE(s.logging);
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.httpTimeout, 5);
  EXPECT_EQ(s.database, "my.db");
  EXPECT_EQ(s.userdb, "htaccess");
  EXPECT_EQ(s.user, "anna");
  EXPECT_EQ(s.sessionTimeout, 12);
  EXPECT_EQ(s.acmeDirectory, "https://ca.test/dir");
  EXPECT_EQ(s.acmeCa, "/etc/ca.pem");
  EXPECT_EQ(s.acmeHttpPort, 8080);
  EXPECT_EQ(s.acmeHttpsPort, 8443);
  EXPECT_EQ(s.render.valueBytes, 1000u);
  EXPECT_EQ(s.render.listItems, 50u);
  EXPECT_EQ(s.render.outputBytes, 4000u);
  EXPECT_EQ(s.render.cpu.count(), 300);
  // Only the risk-ap section's children follow scale, pmin and rmin: the scale is ap, so
  // risk-simple's labels are left out.
  EXPECT_EQ(qarn::testing::Dump(s.risk),
            "scale(ap) pmin(1e-06) rmin(0.5) labels(1(low) 2(high)) method(ap2019)");
}

TEST_F(SettingsFile, TheScaleSectionsNodesAreAttachedNotCopied) {
  qarn::Graph ini = qarn::FromString("risk-simple\n  labels\n    1 low");
  qarn::Graph risk = RiskConfig(ini);
  // Three leading nodes (scale, pmin, rmin) plus the one labels child of risk-simple make 4.
  ASSERT_EQ(risk.Len(), 4);
  EXPECT_TRUE(risk.GetAt(3).same(ini.Node("risk-simple").Node("labels")));
}

}  // namespace
}  // namespace vantor::tessim
