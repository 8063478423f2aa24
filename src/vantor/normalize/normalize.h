// Identifiers from display names, and the removal of diacritics they are built on.
// Neither keeps state between calls, so requests may call them at the same time.
#pragma once

#include <string>
#include <string_view>

namespace vantor::normalize {

// The text with diacritics removed: canonically decomposed, every non-spacing combining
// mark dropped, canonically recomposed. Invalid UTF-8 bytes become U+FFFD.
std::string StripMarks(std::string_view text);

// An identifier for a display name: trimmed, diacritics removed, lower case, every run of
// characters other than a-z and 0-9 turned into one "_", one trailing "_" dropped.
// "Élan vital!" gives "elan_vital".
std::string Normalize(std::string_view name);

}  // namespace vantor::normalize
