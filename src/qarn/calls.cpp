#include "qarn/calls.h"

namespace qarn {

MethodTable::MethodTable(std::vector<Method> methods) : methods_(std::move(methods)) {
  for (size_t i = 0; i < methods_.size(); ++i) index_.emplace(methods_[i].name, i);
}

const Method* MethodTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &methods_[it->second];
}

}  // namespace qarn
