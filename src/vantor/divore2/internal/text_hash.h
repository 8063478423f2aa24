// The hash of the store's maps keyed by text: looked up by string_view, so a look-up builds
// no key.
#pragma once

#include <functional>
#include <string_view>

namespace divore2::internal {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace divore2::internal
