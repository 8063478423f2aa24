/*
 * Builds process-wide log lines and sends them out. Write prefixes the message with the local time
 * to microseconds, the file's base name and the line, and ends it with a newline. Under the mutex
 * it then drops the line when logging is disabled, or passes it to the sink, which falls back to
 * standard error.
 */
#include "qarn/logging.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "qarn/format.h"

namespace qarn::logging {

namespace {

// Guards enabled and sink. emit runs only while it is held, so lines from different threads never
// interleave.
std::mutex mu;
bool enabled = true;
std::atomic<bool> verbose{false};
std::function<void(std::string_view)> sink;

std::string_view shortName(const char* file) {
  std::string_view f(file);
  // "src/qarn/db.cpp" becomes "db.cpp". A name with no slash is kept whole.
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

void emit(const std::string& line) {
  if (sink) {
    sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace

void Write(const char* file, int line, std::string_view message) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  char stamp[32];
  // Produces, for example, "15:04:05.000123 ". %06ld pads the microseconds to six digits.
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06ld ", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long>(tv.tv_usec));
  std::string text = stamp;
  text += shortName(file);
  text += ':';
  text += std::to_string(line);
  text += ' ';
  text += message;
  // text is never empty (the stamp), so back() is valid. A message that already ends in a newline
  // does not get a second one.
  if (text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(mu);
  if (enabled) emit(text);
}

void WriteValues(const char* file, int line, const std::vector<Value>& values) {
  std::string message;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) message.push_back(' ');
    AppendString(values[i], message);
  }
  Write(file, line, message);
}

void SetEnabled(bool on) {
  std::lock_guard lock(mu);
  // The notice prints only on the change from on to off, so repeated disabling prints it once.
  if (!on && enabled) emit("further logging disabled!\n");
  enabled = on;
}

void SetVerbose(bool on) { verbose = on; }
bool Verbose() { return verbose; }

std::string LogValue(std::string_view value) {
  static constexpr size_t kMax = 200;
  std::string out;
  // The 200 limit counts input bytes, so escapes can make the output longer. For example, 201
  // bytes keep 200 and gain "...".
  for (size_t i = 0; i < value.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      AppendHexByte(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (value.size() > kMax) out += "...";
  return out;
}

void SetSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

}  // namespace qarn::logging
