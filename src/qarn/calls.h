// Calls by name: callables and object handles that templates reach through paths.
//
// A Callable is a function value placed into a template context; an Object publishes a
// table of methods by name. Both describe their parameter and result kinds so that the
// evaluator can check and convert arguments. Tables are built once and only read after
// start-up, so they are safe to share between threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qarn/value.h"

namespace qarn {

// A function placed into the template context.
class Callable {
 public:
  using Fn = std::function<Value(std::vector<Value>& args)>;

  Callable(std::string name, std::vector<Kind> params, std::vector<Kind> results, Fn fn)
      : name_(std::move(name)),
        params_(std::move(params)),
        results_(std::move(results)),
        fn_(std::move(fn)) {}

  const std::string& name() const { return name_; }
  const std::vector<Kind>& params() const { return params_; }
  const std::vector<Kind>& results() const { return results_; }
  // One node parameter and the results node and error: called with a request node.
  bool isRequestShape() const {
    return params_.size() == 1 && params_[0] == Kind::Node && results_.size() == 2 &&
           results_[0] == Kind::Node && results_[1] == Kind::Error;
  }
  // Returns the first result (none when the function has no result).
  Value operator()(std::vector<Value>& args) const { return fn_(args); }

 private:
  std::string name_;
  std::vector<Kind> params_;
  std::vector<Kind> results_;
  Fn fn_;
};

class Object;

// One method of an object kind.
struct Method {
  using Fn = std::function<Value(Object& self, std::vector<Value>& args)>;

  std::string name;
  std::vector<Kind> params;
  std::vector<Kind> results;
  // The last parameter is a list of texts that takes every remaining argument.
  bool variadicTexts = false;
  // Writes, user management and raw SQL: refused when called from a document.
  bool notFromDocuments = false;
  Fn call;
};

// Methods of one object kind by name.
class MethodTable {
 public:
  MethodTable() = default;
  explicit MethodTable(std::vector<Method> methods);
  // The index points into methods_: moving keeps the elements in place, copying would not.
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;
  MethodTable(MethodTable&&) = default;
  MethodTable& operator=(MethodTable&&) = default;

  const Method* find(std::string_view name) const;
  const std::vector<Method>& methods() const { return methods_; }

 private:
  std::vector<Method> methods_;
  std::unordered_map<std::string_view, size_t> index_;
};

// Base of every object whose methods templates call by name.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string_view typeName() const = 0;
  virtual const MethodTable& methods() const = 0;
};

}  // namespace qarn
