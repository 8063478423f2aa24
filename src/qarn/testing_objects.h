// Helpers for tests of page objects: the log lines of a call and the published kinds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/calls.h"
#include "qarn/logging.h"

namespace qarn::testing {

// The log lines written while fn runs, without their time and place.
inline std::vector<std::string> LogLines(const std::function<void()>& fn) {
  std::vector<std::string> lines;
  logging::SetSink([&](std::string_view line) {
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    std::string_view msg = line.substr(b + 1);
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    lines.emplace_back(msg);
  });
  fn();
  logging::SetSink({});
  return lines;
}

// A method as templates must find it: its name, parameter kinds and one result kind.
struct Published {
  const char* name;
  std::vector<Kind> params;
  Kind result;
};

// Every listed method is in the object's table with exactly these kinds and callable from
// documents; no name is published twice.
inline void ExpectPublished(const Object& o, const std::vector<Published>& methods) {
  for (const auto& p : methods) {
    SCOPED_TRACE(p.name);
    const Method* m = o.methods().find(p.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->params, p.params);
    EXPECT_EQ(m->results, std::vector<Kind>{p.result});
    EXPECT_FALSE(m->notFromDocuments);
  }
  std::vector<std::string> names;
  for (const Method& m : o.methods().methods()) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace qarn::testing
