/*
 * Tells store identifiers apart from ordinary names by their form and their information content,
 * and writes raw bytes as the hexadecimal form of new ids.
 */
#include "vantor/id/id.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "qarn/format.h"
#include "vantor/strings/text.h"

namespace vantor::id {

std::string Hex(const unsigned char* bytes, size_t n) {
  return qarn::Hex(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

bool IsUniqueID(std::string_view text) {
  if (text.size() != 32) return false;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The test is strictly above 64. Sixteen distinct digits, each twice, give 4 bits times 32 =
  // 128; four digits, each eight times, give exactly 64 and fail.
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
  // Runes are counted, but p divides by bytes. Two copies of a two-byte rune give p = 2/4 = 0.5
  // and a result of 0.5 × 4 = 2.
  auto len = static_cast<double>(text.size());
  double sum = 0;
  for (const auto& [c, count] : counts) {
    double p = static_cast<double>(count) / len;
    sum -= p * std::log2(p);
  }
  return sum * len;
}

}  // namespace vantor::id
