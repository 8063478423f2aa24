// Store identifiers (32 hexadecimal digits of random origin) told apart from ordinary names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor::id {

// The bytes as lower-case hexadecimal digits, two per byte: the form of new ids.
std::string Hex(const unsigned char* bytes, size_t n);

// Lower-cased, exactly 32 characters of 0-9 and a-f, with an Entropy above 64 bits.
bool IsUniqueID(std::string_view text);

// Total information content in bits: the length in bytes times the sum over the distinct
// characters of -p log2 p, with p the character's count over the length in bytes.
double Entropy(std::string_view text);

}  // namespace vantor::id
