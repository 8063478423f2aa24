/*
 * Builds the item tree by placing each stored item at its recorded level, then clears the root's
 * value.
 */
#include "vantor/eventhandler/eventhandler.h"

namespace vantor::eventhandler {

qarn::Graph EventHandler::Graph() const {
  qarn::TreeBuilder tree;
  for (size_t i = 0; i < items_.size(); ++i) {
    tree.AddAt(qarn::Value(items_.item(i)), items_.level(i));
  }
  qarn::Graph root = tree.root();
  root.SetThis(qarn::Value());
  return root;
}

}  // namespace vantor::eventhandler
