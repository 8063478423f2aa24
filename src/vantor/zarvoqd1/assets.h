// The application's compiled-in trees, linked into the programs that serve it.
//
//   StaticTree  ".conf/config.qarn", ".conf/context.qarn", "favicon.ico" and "static/": style
//               sheets, scripts, fonts, icons, images and the web libraries.
//   PagesTree   the page templates and help texts.
//
// Thread safety: each tree is indexed once, on the first call; share the trees freely.
#pragma once

#include <memory>

#include "vantor/fn/tree.h"

namespace vantor::zarvoqd1 {

// Null when the linked bytes do not read as a tree (logged).
std::shared_ptr<const vantor::fn::FileTree> StaticTree();
std::shared_ptr<const vantor::fn::FileTree> PagesTree();

}  // namespace vantor::zarvoqd1
