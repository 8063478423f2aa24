// Risk engine: the risk context read from the settings, and the risk annotation `_risk`
// of events and actions (normalised severity, probability and detection, numeric risk,
// risk class) with the remaining risk of an item's events.
//
// Input: the risk configuration graph, children in order `scale`, `pmin`, `rmin`, then the
// children of the settings section "risk-" + scale (`labels`, `levels`, `method`, `tags`,
// `severity`, `probability`, `detection`).
//
// Output: a child `_risk` of the event or action, children in this order:
//   Si Sl S  Pi Pl P  Di Dl D  Ri Rl R  [info]      (S, P, D, R 64-bit floats, the rest text)
// and, after the remaining-risk pass, `Rgi` (64-bit integer), `Rg` (float), `Rgl`, `infog`.
//
// Thread safety: a Context is built once at start-up and never changed; all its methods are
// const and run on many request threads at once without a lock. They write only into the
// graphs they are given, which belong to the calling request. The shared context (`Ctx`) is
// published once by the risk start-up before the server serves.
//
// Risk classes: with the "ap-asil" method, keys the ASIL rule rates (S0 alone, or S0..S3, E0..E4
// and C0..C3 all given) that come out QM get the lowest class, 1; the action priority is the
// fall-back only for inputs that rule cannot rate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qarn/graph.h"

namespace vantor::risk {

// One condition of a level rule, such as "s>=0.5" or "p=a,b".
struct expr {
  std::string variable;  // one character
  char32_t op = 0;       // the operator; "≥" and "≤" for ">=" and "<="
  double value = 0;      // operators other than "="
  std::vector<std::string> tvalue;  // operator "="
};

// A level rule: all conditions must hold. Compiled and listed only; nothing evaluates them.
struct rule {
  std::string label;
  std::vector<expr> andx;
};

// A recognised (or unrecognised: empty key and label, value -1) scale input.
struct Normalized {
  std::string key;
  std::string label;
  double value = -1;
};

// A risk class: decimal text of the class number and its label.
struct Class {
  std::string key;
  std::string label;
};

// The remaining risk of one event.
struct Remaining {
  int64_t ri = 0;    // class number
  std::string rl;    // class label
  double rv = 0;     // numeric risk
};

// Completed actions of an item by the ids of their types.
using DoneTypes = std::unordered_map<std::string, qarn::Graph>;

// The annotations of one list being built (a worksheet, an event list): events and actions
// of equal inputs share one `_risk` node, and events of equal inputs and equal remaining
// risk share the node the remaining-risk pass gives them, so a list of thousands of events
// holds each distinct annotation once. The shared nodes are read-only: whatever changes an
// annotation replaces the `_risk` node (as Risk and riskComposed do). Used by one thread,
// for one list.
class Annotations {
 public:
  Annotations() = default;
  Annotations(const Annotations&) = delete;
  Annotations& operator=(const Annotations&) = delete;

 private:
  friend class Context;
  friend struct Settled;
  std::string key_;  // the look-up key, in a buffer the next look-up overwrites
  std::unordered_map<std::string, qarn::Graph> made_;  // by inputs
  // By the annotation before the pass (kept alive here, so its address is not reused) and
  // the remaining risk.
  std::unordered_map<std::string, std::pair<qarn::Graph, qarn::Graph>> settled_;
};

class Context {
 public:
  double pmin = 9;  // probability floor in decades: log10(1 / configured pmin)
  double rmin = 0;  // configured, read by nothing
  std::vector<rule> rules;
  std::vector<std::string> method;  // method name, then its parameters
  std::vector<std::string> tags;
  std::string scale;
  std::unordered_map<std::string, std::string> labels;  // class key -> class label
  std::unordered_map<std::string, double> sEquiv, pEquiv, dEquiv;  // first entry of a label
  std::vector<std::string> slabel, plabel, dlabel;  // every entry, in order
  std::vector<double> sscale, pscale, dscale;

  // Annotates g (an event or an item), its sub-events and its actions; with `shared`, equal
  // annotations share their fields.
  void Risk(const qarn::Graph& g, Annotations* shared = nullptr) const;
  // Replaces the event's `_risk`; with an action that has inputs of its own, also the
  // action's, taking the missing inputs from the event.
  void riskComposed(const qarn::Graph& event, const qarn::Graph& action = {},
                    Annotations* shared = nullptr) const;
  // A new `_risk` node from the three input texts.
  qarn::Graph risk(std::string_view s, std::string_view p, std::string_view d) const;
  // The same, its fields shared with the annotations of equal inputs made before.
  qarn::Graph risk(std::string_view s, std::string_view p, std::string_view d,
                   Annotations* shared) const;

  Normalized Normalize_S(std::string_view s) const;
  Normalized Normalize_P(std::string_view s) const;
  Normalized Normalize_D(std::string_view s) const;

  // The class by the configured method; empty without a severity label (except for keys
  // the ASIL method rates) or a method.
  Class Index(std::string_view Sl, std::string_view Pl, std::string_view Dl,
              std::string_view Si, double S, double P, double D, double R,
              std::string_view Pi, std::string_view Di) const;
  Class f_basic(double R) const;
  Class ap_asil(std::string_view Sl, std::string_view Pl, std::string_view Dl,
                std::string_view Si, std::string_view Pi, std::string_view Di) const;

  // The remaining risk of event e (and of its sub-events), written into its `_risk`.
  Remaining remainingRisk(const qarn::Graph& e, const DoneTypes& doneTypes,
                          Annotations* shared = nullptr) const;
  // Remaining risk of every event of the item.
  void RiskRemaining(const qarn::Graph& item, Annotations* shared = nullptr) const;

  // Writes the rule listing to standard output.
  void printRules() const;
};

// Builds the context from the risk configuration graph and prints the rule listing.
std::shared_ptr<const Context> NewContext(const qarn::Graph& g);

// The shared context: null until the risk start-up has published one.
std::shared_ptr<const Context> Ctx();
void SetCtx(std::shared_ptr<const Context> ctx);

// A value with its unit ("%", "PPM", "FIT") applied; -1 when it is not a valid value.
double normalizeUnit(std::string_view text);
std::vector<rule> ruleCompiler(const qarn::Graph& levels);

// The numeric risk of a severity and probability with the floor in decades.
double Number(double S, double P, double pminL);
// ASIL 1 (A) to 4 (D), 0 for QM or unknown keys.
int asil(std::string_view s, std::string_view e, std::string_view c);
// True when the ASIL rule rates the keys (QM included): "S0", or all three keys known
// (S0..S3, E0..E4, C0..C3).
bool asilRated(std::string_view s, std::string_view e, std::string_view c);
// The class the ASIL method gives a QM hazard.
inline constexpr int kLowestClass = 1;
// Action priority 1 (low) to 3 (high), 0 without a severity.
int ap2019(std::string_view s, std::string_view o, std::string_view d);

// Remaining risk of every event of the item, with the shared context.
void RiskRemaining(const qarn::Graph& item);
// "done", "na" or "" from the words of the first value under `tags`.
std::string itemStatus(const qarn::Graph& a);

}  // namespace vantor::risk
