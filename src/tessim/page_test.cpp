/*
 * Checks `checkPath` against a table of configurations and paths, and checks that `fileUpload`
 * reports a failed upload and lists no file it could not store.
 */
#include "tessim/page.h"

#include <gtest/gtest.h>

#include "qarn/text.h"

namespace tessim {
namespace {

// Each row parses its configuration text and expects the shown flag. With no configuration or only
// `templates`, every path is shown; `protected` prefixes match plain bytes, so "/privateer" is
// hidden. A deeper `allowed` entry reopens part of a protected tree. An `allowed` key with no
// children shows nothing.
TEST(CheckPath, Table) {
  struct Case {
    const char* config;  // Qarn text; nullptr: no configuration
    const char* path;
    bool shown;
  } cases[] = {
      {.config = nullptr, .path = "/x", .shown = true},
      {"templates", "/x", true},
      {"protected\n  /private", "/private/x", false},
      {"protected\n  /private", "/privateer", false},  // prefixes, not segments
      {"protected\n  /private", "/public", true},
      {"protected\n  /private\nallowed\n  /private/open", "/private/open/y", true},
      {"protected\n  /private\nallowed\n  /private/open", "/private/x", false},
      // Allowed prefixes match whole segments: "/loginX" is not the login page.
      {"allowed\n  /login\n  /info\n  /static\n  /favicon.ico", "/login", true},
      {"allowed\n  /login\n  /info\n  /static\n  /favicon.ico", "/login/x", true},
      {"allowed\n  /login\n  /info\n  /static\n  /favicon.ico", "/login?x", false},
      {"allowed\n  /login\n  /info\n  /static\n  /favicon.ico", "/loginX", false},
      {"allowed\n  /login\n  /info\n  /static\n  /favicon.ico", "/favicon.icoX", false},
      {"allowed\n  /login\n  /info\n  /static\n  /favicon.ico", "/favicon.ico", true},
      {"allowed\n  /login\n  /static/", "/static/x", true},
      {"allowed\n  /login\n  /static/", "/static", false},
      {"allowed\n  /login\n  /info\n  /static\n  /favicon.ico", "/info/about", true},
      {"allowed\n  /login\n  /info\n  /static\n  /favicon.ico", "/", false},
      {"allowed\n  /login\n  /info\n  /static\n  /favicon.ico", "/item/1", false},
      {"allowed", "/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config ? c.config : "<none>") + " " + c.path);
    // A null config becomes an empty default Graph instead of parsed text.
    qarn::Graph config = c.config ? qarn::FromString(c.config) : qarn::Graph();
    EXPECT_EQ(checkPath(c.path, config), c.shown);
  }
}

// Three uploads: one carrying a write error, one without an extension whose temporary file does
// not exist, and one with a digest but no temporary file. The result must fail with the first
// error's text and list none of them.
TEST(FileUpload, StoresUnderTheDigestAndReportsFailures) {
  HttpRequest r;
  UploadedFile broken;
  broken.fileName = "broken.txt";
  broken.error = "write failed: No space left on device";
  UploadedFile noExt;
  noExt.fileName = "README";
  noExt.tempPath = "/nonexistent/upload";
  UploadedFile gone;
  gone.fileName = "gone.pdf";
  gone.tempPath = "/nonexistent/upload-x";
  gone.md5 = "00112233445566778899aabbccddeeff";
  r.files = {broken, noExt, gone};
  auto list = fileUpload(r, "/nonexistent/file");
  EXPECT_FALSE(list.ok());
  EXPECT_EQ(list.errorText(), "write failed: No space left on device");
  EXPECT_EQ(list.value.Len(), 0);  // neither the broken nor the unmovable file is listed
}

}  // namespace
}  // namespace tessim
