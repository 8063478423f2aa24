// Strings: the object templates reach as `strings`, with byte-wise text tests. It holds
// no state, so one instance serves every session.
#pragma once

#include <cstdint>
#include <string>

#include "qarn/calls.h"

namespace vantor::strings {

class Strings final : public qarn::Object {
 public:
  std::string_view typeName() const override { return "Strings"; }
  const qarn::MethodTable& methods() const override;

  // Whether a begins with b.
  bool HasPrefix(const std::string& a, const std::string& b) const;
  // Whether a ends with b; writes a trace line.
  bool HasSuffix(const std::string& a, const std::string& b) const;
  // The bytes of s from a up to, not including, b; a negative b counts from the end.
  // Positions outside the text are moved to its nearest end. Writes two trace lines.
  std::string Substring(const std::string& s, int64_t a, int64_t b) const;
  // The text as a spreadsheet cell that starts no formula (see DefusedCell in text.h).
  std::string DefusedCell(const std::string& s) const;
};

}  // namespace vantor::strings
