// The process-wide plain text log on standard error.
//
// Each line: local time of day with microseconds, the short source file name and line,
// then the message ("15:04:05.123456 db.cpp:42 message"). No levels. Disabling prints
// "further logging disabled!" once and drops everything after. Thread-safe.
//
// Logging: request values go through `qarn::logging::LogValue` (escaped, cut at 200 bytes);
// per-request lines (handlers, sessions, the resolver's "fn.Path") only with
// `qarn::logging::SetVerbose` (qdserver `-v`); `-log=false` turns the log off; `-ts` is the session
// idle time. `/file/` replies: `Cache-Control: private`, `nosniff`, `Content-Security-Policy:
// sandbox`; static files of unknown type are "application/octet-stream". Sessions idle on a steady
// clock; handler threads idle 30 s leave the pool (four stay).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "qarn/format.h"

namespace qarn::logging {

void Write(const char* file, int line, std::string_view message);
// Joins the default text forms of the values with single blanks.
void WriteValues(const char* file, int line, const std::vector<Value>& values);
void SetEnabled(bool enabled);
// Replaces the output (tests); an empty function restores standard error.
void SetSink(std::function<void(std::string_view line)> sink);
// Lines written for every request (requests served, sessions made, paths resolved) are
// written only when verbose is on; off by default.
void SetVerbose(bool on);
bool Verbose();
// A value from outside (a request) as the log shows it: bytes below 0x20, 0x7f and the
// backslash escaped (\n, \x1b, \\), cut after 200 bytes with "...", so no value can forge
// or flood log lines.
std::string LogValue(std::string_view value);

}  // namespace qarn::logging

// QLOG(a, b, c): the values' text forms separated by blanks. QLOGF(format, args...).
#define QLOG(...) \
  ::qarn::logging::WriteValues(__FILE__, __LINE__, ::qarn::internal::logValues(__VA_ARGS__))
#define QLOGF(...) ::qarn::logging::Write(__FILE__, __LINE__, ::qarn::Sprintf(__VA_ARGS__))

namespace qarn::internal {
template <class... A>
std::vector<Value> logValues(const A&... a) {
  return std::vector<Value>{Value(a)...};
}
}  // namespace qarn::internal
