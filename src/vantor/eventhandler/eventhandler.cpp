#include "vantor/eventhandler/eventhandler.h"

#include "qarn/lexer.h"

namespace vantor::eventhandler {

qarn::Graph EventHandler::Graph() const {
  qarn::TreeBuilder tree;
  for (size_t i = 0; i < items_.size(); ++i) tree.AddAt(qarn::Value(items_[i]), levels_[i]);
  qarn::Graph root = tree.root();
  root.SetThis(qarn::Value());
  return root;
}

}  // namespace vantor::eventhandler
