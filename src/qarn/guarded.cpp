/*
 * Wraps each method's call in a lambda that catches any exception, logs it with a
 * "<type>.<method>:" prefix, and returns a value made once beforehand.
 */
#include "qarn/guarded.h"

#include <exception>
#include <string>

#include "qarn/logging.h"

namespace qarn {

std::vector<Method> Guarded(std::string_view typeName, std::vector<Method> methods) {
  for (Method& m : methods) {
    // This is computed once per method, not on each failure. Methods without results give an empty
    // Value.
    Value empty = m.results.empty() ? Value() : zeroValue(m.results.front());
    std::string where = std::string(typeName) + "." + m.name + ":";
    m.call = [call = std::move(m.call), empty = std::move(empty), where = std::move(where)](
                 Object& self, std::vector<Value>& args) -> Value {
      try {
        return call(self, args);
      } catch (const std::exception& e) {
        QLOG(where, e.what());
      } catch (...) {
        QLOG(where, "unknown failure");
      }
      return empty;
    };
  }
  return methods;
}

}  // namespace qarn
