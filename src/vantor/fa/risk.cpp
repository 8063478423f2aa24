// The risk start-up and the small risk operations of the pages: an event's risk, and the
// option lists of the severity, probability and detection fields. Values written into
// attributes are attribute-escaped; the shown texts are written as they are.
#include <string_view>

#include "qarn/format.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"
#include "vantor/risk/risk.h"

namespace vantor::fa {
namespace {

// Collects the text of each child of the list, in order.
std::vector<std::string> names(const qarn::Graph& list) {
  std::vector<std::string> out;
  for (const qarn::Graph& c : list.Out()) out.push_back(c.ThisString());
  return out;
}

// Maps a field name to its option list; any other name gives null.
const std::vector<std::string>* selected(const RiskState& s, std::string_view list) {
  if (list == "severity") return &s.Sev;
  if (list == "probability") return &s.Prob;
  if (list == "detection") return &s.Det;
  return nullptr;
}

// The label of an entry: its first word.
std::string_view key(std::string_view entry) {
  // Returns the entry up to its first blank, so "3 High" gives "3" and an entry with no blank is
  // returned whole.
  size_t blank = entry.find(' ');
  return blank == std::string_view::npos ? entry : entry.substr(0, blank);
}

}  // namespace

void Init(const qarn::Graph& g) {
  // A null graph leaves the current risk state in place.
  if (!g) return;
  auto s = std::make_shared<RiskState>();
  s->Sev = names(g.Node("severity"));
  s->Prob = names(g.Node("probability"));
  s->Det = names(g.Node("detection"));
  s->riskCtx = risk::NewContext(g);
  // The risk context is made current before the new state is published.
  risk::SetCtx(s->riskCtx);
  SetRiskState(std::move(s));
}

void FA::Risk(qarn::Graph g) const {
  // This does nothing until Init has set a risk context.
  if (auto ctx = fa::Risk()->riskCtx) ctx->Risk(g);
}

std::string FA::EventRisk(qarn::Graph e) const {
  auto ctx = fa::Risk()->riskCtx;
  if (!ctx) return {};
  // riskComposed writes a _risk node into the event, and its info text is returned.
  ctx->riskComposed(e);
  return e.Node("_risk").Node("info").String();
}

std::string FA::DataList(const std::string& list, const std::string& value) const {
  auto s = fa::Risk();
  const std::vector<std::string>* entries = selected(*s, list);
  if (!entries) return {};
  std::string out;
  for (const std::string& e : *entries) {
    // The selected entry must equal value exactly; an unknown list name gives an empty string.
    out += e == value ? "<option selected value='" : "<option value='";
    out += qarn::EscapeXML(e);
    out += "' />\n";
  }
  return out;
}

std::string FA::OptionsList(const std::string& list, const std::string& value) const {
  auto s = fa::Risk();
  const std::vector<std::string>* entries = selected(*s, list);
  // The leading empty entry lets an empty value match a blank option.
  std::vector<std::string_view> all{""};
  if (entries) all.insert(all.end(), entries->begin(), entries->end());
  std::string out;
  bool found = false;
  for (std::string_view e : all) {
    std::string_view k = key(e);
    // Entries are matched on their key, so value "3" selects "3 High".
    const bool match = value == k;
    found = found || match;
    out += match ? "<option selected value='" : "<option value='";
    out += qarn::EscapeXML(k);
    out += "'>";
    qarn::AppendEscapedXML(out, e);
    out += "</option>\n";
  }
  // A value that matches no key is still offered, selected and marked with ⚠; for example "7"
  // against the keys 1 and 2 adds "7 (⚠)".
  if (!found) {
    out += "<option selected value='";
    out += qarn::EscapeXML(value);
    out += "'>";
    qarn::AppendEscapedXML(out, value);
    out += " (⚠)</option>\n";
  }
  return out;
}

namespace internal {

// Risk returns nothing and is bound without a result kind, while the other three produce markup.
std::vector<qarn::Method> riskMethods() {
  return {
      qarn::Bind<&FA::Risk>("Risk"),
      qarn::Bind<&FA::EventRisk>("EventRisk", qarn::kMarkup),
      qarn::Bind<&FA::DataList>("DataList", qarn::kMarkup),
      qarn::Bind<&FA::OptionsList>("OptionsList", qarn::kMarkup),
  };
}

}  // namespace internal
}  // namespace vantor::fa
