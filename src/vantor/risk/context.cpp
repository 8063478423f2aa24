// The risk context from the configuration graph, the level rules and their listing.
#include <atomic>
#include <cmath>
#include <cstdio>

#include "qarn/format.h"
#include "qarn/logging.h"
#include "vantor/risk/internal/text.h"
#include "vantor/risk/risk.h"
#include "vantor/strings/text.h"

namespace vantor::risk {

namespace {

// The context every Ctx call sees. Loads and stores are atomic, so a reader holds a complete
// snapshot while SetCtx swaps in another. It is null until something is set.
std::atomic<std::shared_ptr<const Context>> shared;

// An entry's label: its name up to the first blank, the whole name when it has none or
// begins with one.
std::string entryLabel(const std::string& name) {
  size_t blank = name.find(' ');
  // For example "S1 minor injuries" gives "S1", while " S4" keeps its leading blank because that
  // blank is at position 0.
  if (blank == std::string::npos || blank == 0) return name;
  return name.substr(0, blank);
}

// Reads one scale; `value` turns an entry's value text into its number.
template <class F>
void readScale(const qarn::Graph& list, std::unordered_map<std::string, double>& equiv,
               std::vector<std::string>& labels, std::vector<double>& values, F value) {
  for (const qarn::Graph& entry : list.Out()) {
    std::string label = entryLabel(entry.ThisString());
    double v = value(entry);
    // try_emplace keeps the first value of a repeated label: S1 1 then S1 5 leaves 1 in the map.
    // Both entries still go into labels and values, which stay parallel and in entry order.
    equiv.try_emplace(label, v);
    labels.push_back(std::move(label));
    values.push_back(v);
  }
}

std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> pieces;
  // Always yields at least one piece: "a,b" gives {"a","b"}, "" gives {""} and "," gives two empty
  // pieces.
  for (;;) {
    size_t comma = s.find(',');
    pieces.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

std::shared_ptr<const Context> Ctx() { return shared.load(std::memory_order_acquire); }

void SetCtx(std::shared_ptr<const Context> ctx) {
  shared.store(std::move(ctx), std::memory_order_release);
}

std::shared_ptr<const Context> NewContext(const qarn::Graph& g) {
  auto c = std::make_shared<Context>();
  c->scale = g.Node("scale").String();
  double pmin = g.Node("pmin").Float64();
  // The floor is kept as a power of ten: 1e-9 gives 9, 0.001 gives 3 and 1 gives 0. Any value
  // failing this test, NaN included, takes the default.
  if (pmin > 0 && pmin <= 1) {
    c->pmin = std::log10(1 / pmin);
  } else {
    // A floor outside (0, 1] turns the risk scale around or makes it undefined.
    QLOG("risk: probability_min", g.Node("pmin").String(), "out of range, using 1e-9");
    c->pmin = 9;
  }
  c->rmin = g.Node("rmin").Float64();

  // Assigning through operator[] lets a later entry with the same key replace an earlier one.
  for (const qarn::Graph& l : g.Node("labels").Out()) c->labels[l.ThisString()] = l.String();
  c->rules = ruleCompiler(g.Node("levels"));
  c->method = g.Node("method").Strings();
  c->tags = words(g.Node("tags").String());

  // Severity entries keep their raw numbers. Probability and detection values go through
  // normalizeUnit, so unreadable ones become -1.
  readScale(g.Node("severity"), c->sEquiv, c->slabel, c->sscale,
            [](const qarn::Graph& e) { return e.Float64(); });
  auto unit = [](const qarn::Graph& e) { return normalizeUnit(e.String()); };
  readScale(g.Node("probability"), c->pEquiv, c->plabel, c->pscale, unit);
  readScale(g.Node("detection"), c->dEquiv, c->dlabel, c->dscale, unit);

  // The compiled rules are printed each time a context is built.
  c->printRules();
  return c;
}

double normalizeUnit(std::string_view text) {
  std::string s = trimUpper(text);
  std::string_view v = s;
  if (v.empty()) return -1;
  double scale = 1;
  // At most one suffix is stripped, after upper-casing, so "12pPm" reads as 12e-6. The rest must
  // parse whole, so "5 %" fails on the blank left behind and a bare "%" leaves nothing to parse.
  if (v.ends_with('%')) {
    v.remove_suffix(1);
    scale = 100;
  } else if (v.size() >= 3 && v.ends_with("PPM")) {
    v.remove_suffix(3);
    scale = 1e6;
  } else if (v.ends_with("FIT")) {
    v.remove_suffix(3);
    scale = 1e9;
  }
  double x;
  if (!parseDecimal(v, &x)) return -1;
  // For example "0.5%" gives 0.5 / 100 = 0.005 and "1E-3PPM" gives 1e-3 / 1e6 = 1e-9. No range
  // check applies, so "-2" stays -2.
  return x / scale;
}

std::vector<rule> ruleCompiler(const qarn::Graph& levels) {
  std::vector<rule> rules;
  for (const qarn::Graph& l : levels.Out()) {
    rule r{l.ThisString(), {}};
    // Each word is one condition: its first character names the variable, its second is the
    // operator, and the remainder is the value.
    for (const std::string& word : words(l.String())) {
      std::string_view w = word;
      // n1 is the byte length of the first rune, so a multi-byte variable letter still counts as
      // one character.
      size_t n1 = strings::DecodeRune(w, 0).second;
      // Without an operator, or with "<" or ">" and nothing after, the word means nothing.
      if (n1 >= w.size()) {
        QLOG("risk: condition without operator", word, "in rule", r.label);
        continue;
      }
      auto [op, n2] = strings::DecodeRune(w, n1);
      expr e;
      e.variable = std::string(w.substr(0, n1));
      e.op = op;
      std::string_view rest = w.substr(n1 + n2);
      if (e.op == '>' || e.op == '<') {
        if (rest.empty()) {
          QLOG("risk: condition without operator", word, "in rule", r.label);
          continue;
        }
        // ">=" and "<=" fold into the single runes ≥ and ≤, the same ones a word like "z≥7" gives
        // directly.
        if (rest.front() == '=') {
          e.op = e.op == '>' ? U'≥' : U'≤';
          rest.remove_prefix(1);
        }
      }
      // Operator = keeps every comma piece as text, so "a,b" gives {a, b} and "u=," gives two
      // empty strings. Any other operator reads only the first piece as a number.
      std::vector<std::string> pieces = splitCommas(rest);
      if (e.op == '=') {
        e.tvalue = std::move(pieces);
      } else if (!qarn::ParseFloat64(pieces.front(), &e.value) || std::isnan(e.value)) {
        e.value = 0;
      }
      r.andx.push_back(std::move(e));
    }
    // A level is kept even when none of its words is usable; its andx is then empty.
    rules.push_back(std::move(r));
  }
  return rules;
}

void Context::printRules() const {
  std::string out;
  for (const rule& r : rules) {
    out += qarn::Sprintf("Rule %s\n", r.label);
    for (const expr& e : r.andx) {
      // %c prints the operator as its character, ≥ and ≤ included, and %v prints the text values
      // in brackets, as "[a b]".
      out += qarn::Sprintf("  var %s\n  op %c\n  tvalue %v\n  value %f\n", e.variable,
                           static_cast<int64_t>(e.op), qarn::Strings{e.tvalue}, e.value);
    }
  }
  // With no rules, nothing at all is written.
  if (out.empty()) return;
  // The listing goes straight to stdout and is flushed, which is what testing::Build captures.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vantor::risk
