// Dates of store times (Unix milliseconds) in the server's local time zone.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"

namespace vantor::fa {
namespace {

enum class Shape { Seconds, Millis, DateOnly };

// Empty when the point lies outside what the calendar functions can show.
std::string format(int64_t ms, Shape shape) {
  if (ms == 0) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  // Points before 1970 round down: -1 ms is 23:59:59.999 of the day before.
  int64_t seconds = ms / 1000, millis = ms % 1000;
  if (millis < 0) seconds -= 1, millis += 1000;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  char buf[64];
  long long year = static_cast<long long>(tm.tm_year) + 1900;
  switch (shape) {
    case Shape::DateOnly:
      std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d", year, tm.tm_mon + 1, tm.tm_mday);
      break;
    case Shape::Seconds:
      std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d %02d:%02d:%02d", year, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case Shape::Millis:
      std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d %02d:%02d:%02d.%03lld", year,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<long long>(millis));
      break;
  }
  return buf;
}

}  // namespace

std::string Date(int64_t ms) { return format(ms, Shape::DateOnly); }

std::string FA::Date(int64_t ms) const { return format(ms, Shape::Seconds); }

std::string FA::DateMillis(int64_t ms) const { return format(ms, Shape::Millis); }

std::string FA::DateOnly(int64_t ms) const { return format(ms, Shape::DateOnly); }

namespace internal {

std::vector<qarn::Method> dateMethods() {
  return {
      qarn::Bind<&FA::Date>("Date"),
      qarn::Bind<&FA::DateMillis>("DateMillis"),
      qarn::Bind<&FA::DateOnly>("DateOnly"),
  };
}

}  // namespace internal
}  // namespace vantor::fa
