// The outcome of a form post as the page heads show it: what became of the post, and when
// nothing was saved why, with the person's typed values back in a form that posts them again.
#include <string>
#include <string_view>

#include "qarn/format.h"
#include "vantor/divore2/db.h"
#include "vantor/html/html.h"

namespace vantor::html {
namespace {

using qarn::Graph;

// Fields a person types into; the others of a form are hidden.
constexpr std::string_view kTyped[] = {"x1",       "x0",   "doc",  "td",        "t0",
                                       "t1",       "progress",     "severity",  "prob",
                                       "detection", "version",     "data"};
constexpr std::string_view kLong[] = {"doc", "data"};
constexpr int kMaxFormObjects = 100;

bool among(std::string_view name, auto& list) {
  for (std::string_view n : list) {
    if (n == name) return true;
  }
  return false;
}

std::string attr(std::string_view s) { return qarn::EscapeXML(s); }

void hidden(std::string& out, const std::string& name, std::string_view value) {
  out += "<input type=\"hidden\" name=\"" + attr(name) + "\" value=\"" + attr(value) + "\">\n";
}

// The text of a value node (the first value of a field).
std::string text(const Graph& field) {
  return field.Out().empty() ? std::string() : field.Out().front().ThisString();
}

// One typed field: its label, the person's value in its place, and with a conflict the
// current value beside it.
void typed(std::string& out, const std::string& name, std::string_view field, const std::string& value,
           bool refused, const Graph& current) {
  const std::string id = "retry-" + name;
  out += "<div class=\"mb-2\"><label class=\"form-label\" for=\"" + attr(id) + "\">" +
         qarn::EscapeXML(divore2::FieldLabel(field)) + "</label>";
  const std::string cls = refused ? "form-control is-invalid" : "form-control";
  if (among(field, kLong)) {
    // The parser drops one line feed right after the start tag.
    out += "<textarea class=\"" + cls + "\" id=\"" + attr(id) + "\" name=\"" + attr(name) +
           "\" rows=\"8\"" + (refused ? " autofocus" : "") + ">" +
           (value.starts_with('\n') ? "\n" : "") + qarn::EscapeXML(value) + "</textarea>";
  } else {
    out += "<input class=\"" + cls + "\" id=\"" + attr(id) + "\" name=\"" + attr(name) +
           "\" value=\"" + attr(value) + "\"" + (refused ? " autofocus" : "") + ">";
  }
  if (current) {
    out += "<div class=\"form-text current\" data-field=\"" + attr(name) +
           "\">Current: " + qarn::EscapeXML(text(current.Node(field))) + "</div>";
  }
  out += "</div>\n";
}

}  // namespace

std::string Html::PostOutcome(qarn::Graph outcome, qarn::Graph request) const {
  // A page keeps the outcome in a variable of its own name.
  if (!outcome.Node("op") || !outcome.Node("ok")) return {};
  const std::string op = outcome.Node("op").String();
  const std::string message = qarn::EscapeXML(outcome.Node("message").String());
  if (outcome.Node("ok").String() == "true") {
    return "<div class=\"container mt-3\"><div class=\"alert alert-success\" role=\"status\" "
           "id=\"postOutcome\" data-ok=\"true\">" + message + "</div></div>\n";
  }
  const std::string cause = outcome.Node("cause").String();
  std::string out = "<div class=\"container mt-3\" id=\"postFailed\">\n<div class=\"alert alert-danger\" "
                    "role=\"alert\" id=\"postOutcome\" data-ok=\"false\" data-cause=\"" + attr(cause) +
                    "\">" + message + "</div>\n";
  if (op != "add" && op != "upd") return out + "</div>\n";
  // The typed values come back in a form that posts them again to the same page.
  const std::string refused = outcome.Node("field").String();
  const Graph current = outcome.Node("current");
  out += "<form method=\"post\" action=\"" + attr(request.Node("url").String()) + "\" id=\"retryForm\">\n";
  hidden(out, "f", op);
  std::string later;  // hidden fields after the typed ones
  for (int k = 0; k < kMaxFormObjects; ++k) {
    const std::string object = k == 0 ? "obj" : "obj" + std::to_string(k);
    const Graph o = request.Node(object);
    if (!o || o.Out().empty()) break;
    for (const Graph& f : o.Out()) {
      const std::string field = f.ThisString();
      const std::string name = object + "." + field;
      if (k == 0 && among(field, kTyped)) {
        typed(out, name, field, text(f), name == refused, current);
      } else if (field == "_base" && current) {
        // Saving again replaces the current revision, which the person has now seen.
        hidden(later, name, current.Node("uid").String());
      } else if (f.Out().empty()) {
        hidden(later, name, "");
      } else {
        for (const Graph& v : f.Out()) hidden(later, name, v.ThisString());
      }
    }
  }
  out += later;
  out += "<button class=\"btn btn-primary\" type=\"submit\" id=\"retryButton\">Save again</button>\n</form>\n</div>\n";
  return out;
}

}  // namespace vantor::html
