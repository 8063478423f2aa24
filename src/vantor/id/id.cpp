#include "vantor/id/id.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "vantor/strings/text.h"

namespace vantor::id {

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return s;
}

bool IsUniqueID(std::string_view text) {
  if (text.size() != 32) return false;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return Entropy(lower) > 64;
}

double Entropy(std::string_view text) {
  if (text.empty()) return 0;
  std::unordered_map<char32_t, size_t> counts;
  for (size_t i = 0; i < text.size();) {
    auto [c, n] = strings::DecodeRune(text, i);
    ++counts[c];
    i += n;
  }
  auto len = static_cast<double>(text.size());
  double sum = 0;
  for (const auto& [c, count] : counts) {
    double p = static_cast<double>(count) / len;
    sum -= p * std::log2(p);
  }
  return sum * len;
}

}  // namespace vantor::id
