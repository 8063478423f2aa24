// XML documents read into graphs (Subversion listings and logs).
//
// The root has no value. Each element is a child of its parent named by its local name
// (diacritics removed, "-" turned into "_"), holding in document order its attributes,
// as "@" + local name with the value as only child, then its character data and child
// elements; a run of character data that is not empty after trimming is a leaf. Comments,
// processing instructions and declarations are left out. Entities are expanded; external
// ones are never fetched.
#pragma once

#include <string_view>

#include "qarn/graph.h"

namespace vantor::gxml {

// Never null; at the first error (malformed input, unmatched tags, nesting deeper than
// qarn::kMaxDepth) reading stops and the graph built so far is returned.
qarn::Graph FromXML(std::string_view bytes);

}  // namespace vantor::gxml
