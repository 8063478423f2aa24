// Method table entries for the methods of views: an object whose methods live in view
// classes, each made from the object for one call, publishes them as its own.
//
//   BindView<Db, &TreeView::CTree>("CTree", kMarkup)   // TreeView has a constructor from Db&
//
// Kinds, flags and argument conversion are those of Bind (qarn/calls.h).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qarn/calls.h"

namespace qarn {

namespace internal {

template <class O, auto M, class R, class V, class... A>
Method bindView(std::string name, unsigned flags) {
  static_assert(std::is_base_of_v<Object, O>, "views are made from Object kinds");
  Method m;
  m.name = std::move(name);
  m.notFromDocuments = (flags & kNotFromDocuments) != 0;
  describe<R, A...>(m.params, m.results, m.variadicTexts);
  m.call = [](Object& o, std::vector<Value>& args) -> Value {
    V view(static_cast<O&>(o));
    return invoke<R, A...>([&view](auto&&... a) -> decltype(auto) {
      return (view.*M)(std::forward<decltype(a)>(a)...);
    }, args, std::index_sequence_for<A...>{});
  };
  if (flags & kMarkup) markupResult(m);
  return m;
}

template <class F>
struct ViewFn;
template <class R, class V, class... A>
struct ViewFn<R (V::*)(A...)> {
  template <class O, auto M>
  static Method bind(std::string name, unsigned flags) {
    return bindView<O, M, R, V, A...>(std::move(name), flags);
  }
};
template <class R, class V, class... A>
struct ViewFn<R (V::*)(A...) const> : ViewFn<R (V::*)(A...)> {};

}  // namespace internal

// A method table entry of the object kind O for the member function M of a view class,
// made from the object (`V(O&)`) for each call.
template <class O, auto M>
Method BindView(std::string name, unsigned flags = 0) {
  return internal::ViewFn<decltype(M)>::template bind<O, M>(std::move(name), flags);
}

}  // namespace qarn
