/*
 * Builds FA's method table once from the per-file group list, and keeps the package state, the
 * configuration graph and the risk state, behind one mutex. Getters copy a handle under the lock,
 * so a setter can replace the value while earlier readers keep the one they already got.
 */
#include "vantor/fa/fa.h"

#include <mutex>
#include <utility>

#include "qarn/guarded.h"
#include "vantor/fa/internal/methods.h"

namespace vantor::fa {
namespace {

using MethodGroup = std::vector<qarn::Method> (*)();

// Add a group here and in internal/methods.h.
constexpr MethodGroup kGroups[] = {
    internal::tagMethods,
    internal::snippetMethods,
    internal::dateMethods,
    internal::utilityMethods,
    internal::olderStoreMethods,
    internal::symbolMethods,
    internal::contactMethods,
    internal::riskMethods,
    internal::planMethods,
    internal::worksheetMethods,
};

// The package state is small and read once per call: a mutex around handle copies.
struct State {
  std::mutex mu;
  qarn::Graph conf;
  std::shared_ptr<const RiskState> risk = std::make_shared<const RiskState>();
};

State& state() {
  // A function-local static is initialised once, on first use, even when several threads call at
  // the same time.
  static State s;
  return s;
}

}  // namespace

const qarn::MethodTable& FA::methods() const {
  // Built on the first call and shared by every FA object, so groups are collected in kGroups
  // order.
  static const qarn::MethodTable t([] {
    std::vector<qarn::Method> all;
    for (MethodGroup group : kGroups) {
      for (qarn::Method& m : group()) all.push_back(std::move(m));
    }
    return qarn::Guarded("FA", std::move(all));
  }());
  return t;
}

qarn::Graph Conf() {
  std::lock_guard lock(state().mu);
  return state().conf;
}

void SetConf(qarn::Graph conf) {
  std::lock_guard lock(state().mu);
  state().conf = std::move(conf);
}

std::shared_ptr<const RiskState> Risk() {
  std::lock_guard lock(state().mu);
  return state().risk;
}

void SetRiskState(std::shared_ptr<const RiskState> s) {
  // A null argument is replaced by an empty state, which keeps Risk() from ever returning null.
  if (!s) s = std::make_shared<const RiskState>();
  std::lock_guard lock(state().mu);
  state().risk = std::move(s);
}

}  // namespace vantor::fa
