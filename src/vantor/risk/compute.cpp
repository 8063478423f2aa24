// Normalisation of the risk inputs, numeric risk, risk classes and the `_risk` node.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "qarn/format.h"
#include "vantor/risk/internal/fields.h"
#include "vantor/risk/internal/text.h"
#include "vantor/risk/risk.h"

namespace vantor::risk {

namespace {

// Action priority minus one by severity, occurrence and detection class.
constexpr int aptab[4][4][4] = {
    {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 1}},
    {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 1, 1}, {1, 1, 2, 2}},
    {{0, 0, 1, 1}, {1, 1, 1, 2}, {1, 2, 2, 2}, {2, 2, 2, 2}},
    {{0, 0, 1, 2}, {1, 2, 2, 2}, {2, 2, 2, 2}, {2, 2, 2, 2}},
};

int severityClass(int64_t s) { return s <= 3 ? 0 : s <= 6 ? 1 : s <= 8 ? 2 : 3; }
int occurrenceClass(int64_t o) { return o <= 3 ? 0 : o <= 5 ? 1 : o <= 7 ? 2 : 3; }
int detectionClass(int64_t d) { return d == 0 ? 3 : d <= 1 ? 0 : d <= 4 ? 1 : d <= 6 ? 2 : 3; }

int64_t intOf(std::string_view s) {
  int64_t x;
  return qarn::ParseInt64(s, &x) ? x : 0;
}

// The label of the first entry whose value is at least x, else the last entry's.
std::string labelFor(const std::vector<std::string>& labels, const std::vector<double>& values,
                     double x) {
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] >= x) return labels[i];
  return labels.empty() ? std::string() : labels.back();
}

std::string lookup(const std::unordered_map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// Probability and detection share the rule; a detection given as a number counts inverted.
Normalized normalizeUnitScale(std::string_view s, const std::unordered_map<std::string, double>& equiv,
                              const std::vector<std::string>& labels,
                              const std::vector<double>& values, bool inverted) {
  Normalized n{trimUpper(s), {}, -1};
  if (n.key.empty()) return n;
  bool number = false;
  double x;
  if (auto it = equiv.find(n.key); it != equiv.end()) {
    x = it->second;
  } else {
    x = normalizeUnit(n.key);
    if (x < 0 || x > 1) return {};
    number = inverted;
  }
  n.value = number ? 1 - x : x;
  if (x <= 0) return n;
  n.label = labelFor(labels, values, x);
  return n;
}

void addText(const qarn::Graph& g, std::string_view name, std::string value) {
  g.Add(name).Add(std::move(value));
}

}  // namespace

Normalized Context::Normalize_S(std::string_view s) const {
  Normalized n{trimUpper(s), {}, -1};
  auto it = n.key.empty() ? sEquiv.end() : sEquiv.find(n.key);
  if (it == sEquiv.end()) return {};
  n.value = it->second;
  if (n.value <= 0) return n;
  n.label = labelFor(slabel, sscale, n.value);
  return n;
}

Normalized Context::Normalize_P(std::string_view s) const {
  return normalizeUnitScale(s, pEquiv, plabel, pscale, false);
}

Normalized Context::Normalize_D(std::string_view s) const {
  return normalizeUnitScale(s, dEquiv, dlabel, dscale, true);
}

double Number(double S, double P, double pminL) {
  if (S <= 0) return 0;
  if (pminL == 0) pminL = 9;
  if (P < 0) P = 1;
  // log10(0) would make every positive severity minus infinity: count it as the floor.
  double decades = P == 0 ? -pminL : std::log10(P);
  return ((decades + pminL) / pminL + S) / 2;
}

Class Context::Index(std::string_view Sl, std::string_view Pl, std::string_view Dl,
                     std::string_view Si, double /*S*/, double /*P*/, double /*D*/, double R,
                     std::string_view Pi, std::string_view Di) const {
  if (method.empty()) return {};
  const std::string& name = method.front();
  // S0 has no severity label (its value is 0), yet the ASIL rule rates it: QM.
  if (name == "ap-asil" && asilRated(Si, Pi, Di)) return ap_asil(Sl, Pl, Dl, Si, Pi, Di);
  if (Sl.empty()) return {};
  if (name == "basic" || name == "default") return f_basic(R);
  if (name == "ap-asil") return ap_asil(Sl, Pl, Dl, Si, Pi, Di);
  return {};
}

Class Context::f_basic(double R) const {
  if (method.size() != 4) return {"10", "bad risk function"};
  int cls = 4;
  for (int i = 1; i <= 3; ++i) {
    double t;
    if (!qarn::ParseFloat64(method[static_cast<size_t>(i)], &t) || std::isnan(t)) t = 0;
    if (R <= t) {
      cls = i;
      break;
    }
  }
  std::string key = std::to_string(cls);
  return {key, lookup(labels, key)};
}

namespace {
// The level of a key "S1", "E3", ... from 0 to max; -1 for any other text.
int keyLevel(std::string_view t, char prefix, char max) {
  return t.size() == 2 && t[0] == prefix && t[1] >= '0' && t[1] <= max ? t[1] - '0' : -1;
}
}  // namespace

bool asilRated(std::string_view s, std::string_view e, std::string_view c) {
  if (s == "S0") return true;
  return keyLevel(s, 'S', '3') >= 0 && keyLevel(e, 'E', '4') >= 0 && keyLevel(c, 'C', '3') >= 0;
}

int asil(std::string_view s, std::string_view e, std::string_view c) {
  auto level = [](std::string_view t, char prefix, char max) {
    return std::max(keyLevel(t, prefix, max), 0);
  };
  int sv = level(s, 'S', '3'), ev = level(e, 'E', '4'), cv = level(c, 'C', '3');
  if (sv == 0 || ev == 0 || cv == 0) return 0;
  int n = sv + ev + cv;
  return n < 7 ? 0 : n - 6;
}

int ap2019(std::string_view s, std::string_view o, std::string_view d) {
  int64_t sv = intOf(s), ov = intOf(o), dv = intOf(d);
  if (sv <= 0) return 0;
  // The handbook rates every failure of severity 1 low, whatever occurrence and detection.
  if (sv == 1) return 1;
  if (ov == 1) return 1;
  if (ov <= 0) ov = 3;
  if (d.empty() || dv < 0) dv = 0;
  return aptab[severityClass(sv)][occurrenceClass(ov)][detectionClass(dv)] + 1;
}

Class Context::ap_asil(std::string_view Sl, std::string_view Pl, std::string_view Dl,
                       std::string_view Si, std::string_view Pi, std::string_view Di) const {
  int a = asil(Si, Pi, Di);
  // A hazard the ASIL rule rates QM gets the lowest class; the action priority is the
  // fall-back for inputs that rule cannot rate.
  int cls = a > 0 ? a + 3
            : asilRated(Si, Pi, Di) ? kLowestClass
                                    : ap2019(Sl.starts_with('S') ? "10" : Sl, Pl, Dl);
  std::string key = std::to_string(cls);
  return {key, lookup(labels, key)};
}

qarn::Graph Context::risk(std::string_view s, std::string_view p, std::string_view d) const {
  Normalized S = Normalize_S(s), P = Normalize_P(p), D = Normalize_D(d);
  double R = Number(S.value, P.value, pmin);
  Class c = Index(S.label, P.label, D.label, S.key, S.value, P.value, D.value, R, P.key, D.key);
  qarn::Graph r = qarn::Graph::New("_risk");
  r.MutableOut().reserve(13);
  addText(r, "Si", S.key);
  addText(r, "Sl", S.label);
  r.Add("S").Add(S.value);
  addText(r, "Pi", P.key);
  addText(r, "Pl", P.label);
  r.Add("P").Add(P.value);
  addText(r, "Di", D.key);
  addText(r, "Dl", D.label);
  r.Add("D").Add(D.value);
  addText(r, "Ri", c.key);
  addText(r, "Rl", c.label);
  r.Add("R").Add(R);
  if (R != 0) {
    // Markup: pages print it as it stands; the class label comes from the settings.
    r.Add("info").Add(qarn::Markup{
        qarn::Sprintf("%.3f <img class='icon-sm' src='/static/icons/risk/%s.svg'> %s", R,
                      qarn::EscapeXML(c.key), qarn::EscapeXML(c.label))});
  }
  return r;
}

qarn::Graph Context::risk(std::string_view s, std::string_view p, std::string_view d,
                          Annotations* shared) const {
  if (!shared) return risk(s, p, d);
  std::string& key = shared->key_;
  key.assign(s).push_back('\0');
  key.append(p).push_back('\0');
  key.append(d);
  auto it = shared->made_.find(key);
  if (it == shared->made_.end()) it = shared->made_.emplace(key, risk(s, p, d)).first;
  return it->second;
}

namespace {

struct Inputs {
  std::string s, p, d;
  bool annotated = false;  // a `_risk` child is there
};

// What the pass reads of an event or action.
struct Read {
  Inputs in;
  qarn::Graph events, actions;
};

Read readOf(const qarn::Graph& g) {
  auto [s, p, d, risk, events, actions] =
      fields<6>(g, {"severity", "prob", "detection", "_risk", "EVENTS", "ACTIONS"});
  return {{s.String(), p.String(), d.String(), !risk.isNull()}, events, actions};
}

Inputs inputsOf(const qarn::Graph& g) { return readOf(g).in; }

void replaceRisk(const qarn::Graph& g, qarn::Graph r, bool annotated = true) {
  if (annotated) g.Delete(qarn::Value("_risk"));
  g.Add(std::move(r));
}

// An action with inputs of its own, the missing ones taken from its event.
void annotateAction(const Context& c, const Inputs& event, const qarn::Graph& action,
                    Annotations* shared) {
  Inputs a = inputsOf(action);
  if (a.s.empty() && a.p.empty() && a.d.empty()) return;
  replaceRisk(action,
              c.risk(a.s.empty() ? event.s : a.s, a.p.empty() ? event.p : a.p,
                     a.d.empty() ? event.d : a.d, shared),
              a.annotated);
}

}  // namespace

void Context::riskComposed(const qarn::Graph& event, const qarn::Graph& action,
                           Annotations* shared) const {
  if (!event) return;
  Inputs in = inputsOf(event);
  replaceRisk(event, risk(in.s, in.p, in.d, shared));
  if (action) annotateAction(*this, in, action, shared);
}

void Context::Risk(const qarn::Graph& g, Annotations* shared) const {
  if (!g) return;
  // Depth first as the nesting goes, without recursion; a node met again (a shared or
  // cyclic sub-event) is annotated once.
  struct Frame {
    qarn::Graph g;
    size_t next = 0;
  };
  // As riskComposed does, from one read of the fields.
  const Read read = readOf(g);
  replaceRisk(g, risk(read.in.s, read.in.p, read.in.d, shared), read.in.annotated);
  // Without sub-events (a worksheet lists its events flat) only the actions remain.
  if (read.events.Out().empty()) {
    for (const qarn::Graph& a : read.actions.Out()) annotateAction(*this, read.in, a, shared);
    return;
  }
  std::unordered_set<const void*> seen{g.data().get()};
  std::vector<Frame> stack;
  stack.push_back({g});
  while (!stack.empty()) {
    Frame& f = stack.back();
    qarn::Graph e = f.g.Node("EVENTS").GetAt(static_cast<int64_t>(f.next));
    if (e) {
      ++f.next;
      if (seen.insert(e.data().get()).second) {
        riskComposed(e, {}, shared);
        stack.push_back({e});
      }
      continue;
    }
    qarn::Graph done = f.g;
    stack.pop_back();
    // The event's own annotation, made on entry, would come out the same for every action
    // and is still its last child; only the actions need theirs.
    Inputs in = inputsOf(done);
    qarn::Graph actions = done.Node("ACTIONS");
    for (const qarn::Graph& a : actions.Out()) annotateAction(*this, in, a, shared);
  }
}

std::string itemStatus(const qarn::Graph& a) {
  for (const std::string& w : words(a.Node("tags").String())) {
    if (w == "done") return "done";
    if (w == "na" || w == "not_applicable") return "na";
  }
  return "";
}

}  // namespace vantor::risk
