// Output helpers of the chart writers (not part of the package's surface): XML text
// escaping and a small formatter for the drawing's fixed line forms.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantor::graphs::internal {

// One argument of appendf: a number for %f and %.Nf, an integer for %d, text for %s.
struct Arg {
  enum class Kind { Float, Int, Text } kind;
  double f = 0;
  int64_t i = 0;
  std::string_view s;

  Arg(double v) : kind(Kind::Float), f(v) {}                    // NOLINT
  Arg(float v) : kind(Kind::Float), f(v) {}                     // NOLINT
  Arg(int v) : kind(Kind::Int), i(v) {}                         // NOLINT
  Arg(long v) : kind(Kind::Int), i(v) {}                        // NOLINT
  Arg(long long v) : kind(Kind::Int), i(v) {}                   // NOLINT
  Arg(std::string_view v) : kind(Kind::Text), s(v) {}           // NOLINT
  Arg(const std::string& v) : kind(Kind::Text), s(v) {}         // NOLINT
  Arg(const char* v) : kind(Kind::Text), s(v) {}                // NOLINT
};

// Appends format with its verbs replaced by the arguments in order. Text arguments are
// written as they are; escape them first where they come from the data.
void appendf(std::string& out, std::string_view format, std::initializer_list<Arg> args);

// A float in fixed notation ("NaN", "+Inf" and "-Inf" for the special values).
void appendFixed(std::string& out, double f, int decimals = 6);

// XML text with the reserved characters & < > ' " written as references.
void appendEscaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

}  // namespace vantor::graphs::internal
