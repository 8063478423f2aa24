/*
 * Indexes each linked tar into a FileTree once, on first call, and hands out the same shared tree
 * after; a tar that does not read is logged with its label and gives null.
 */
#include "vantor/zarvoqd1/assets.h"

#include "qarn/logging.h"

QD_DECLARE_EMBEDDED_TREE(zarvoqd1_static);
QD_DECLARE_EMBEDDED_TREE(zarvoqd1_pages);

namespace vantor::zarvoqd1 {

namespace {

std::shared_ptr<const vantor::fn::FileTree> indexed(std::string_view tar, const char* what) {
  auto tree = vantor::fn::FileTree::FromTar(tar);
  if (!tree.ok()) {
    QLOG("compiled-in", what, "tree:", tree.errorText());
    return nullptr;
  }
  return tree.value;
}

}  // namespace

std::shared_ptr<const vantor::fn::FileTree> StaticTree() {
  // C++ initialises a local static once, even when first calls overlap.
  static const auto tree = indexed(QD_EMBEDDED_TREE(zarvoqd1_static), "static");
  return tree;
}

std::shared_ptr<const vantor::fn::FileTree> PagesTree() {
  static const auto tree = indexed(QD_EMBEDDED_TREE(zarvoqd1_pages), "pages");
  return tree;
}

}  // namespace vantor::zarvoqd1
