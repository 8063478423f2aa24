// Small HTML pieces of the failure-analysis pages, markup for templates: every value they
// write, in attributes and in element content, is escaped.
#include <cstdint>
#include <stdexcept>

#include "qarn/format.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"

namespace vantor::fa {
namespace {

// Returns unit repeated n times; n of zero or below gives the empty string. Both callers pass
// non-empty literals, so the division below is defined. For example, Indent(2) gives 2 * 22 = 44
// characters.
std::string repeat(std::string_view unit, int64_t n) {
  std::string out;
  if (n <= 0) return out;
  // The product could wrap around and leave a loop without its buffer.
  if (static_cast<uint64_t>(n) > out.max_size() / unit.size()) {
    // The template layer logs this message as "FA.Indent: indent too long" and renders nothing, as
    // snippets_test shows.
    throw std::length_error("indent too long");
  }
  out.reserve(unit.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Any y other than "a", "e" or "m", including the empty one, gets the "book" icon. The size is
// escaped because it lands inside the single-quoted class attribute.
std::string typeIcon(std::string_view y, std::string_view size) {
  std::string_view icon = y == "a" ? "new-gear" : y == "e" ? "zap" : y == "m" ? "box" : "book";
  std::string out = "<img class='icon-";
  qarn::AppendEscapedXML(out, size);
  out += " op60' src='/static/icons/bll/";
  out += icon;
  out += ".svg'>";
  return out;
}

}  // namespace

std::string FA::Indent(int64_t n) const { return repeat(" &nbsp; &nbsp; &nbsp; ", n); }

std::string FA::Indent1(int64_t n) const { return repeat(" &nbsp; ", n); }

// Every caller value is escaped at the place it is written. The form id is built raw as objectId +
// "Form" and escaped once wherever it appears, so the form's id and the button's data-submit
// always match.
std::string FA::DeleteDialog(const std::string& objectId, const std::string& text,
                             const std::string& id, const std::string& formAction) const {
  std::string obj = qarn::EscapeXML(objectId);
  std::string form = objectId + "Form";
  std::string out;
  out += "\n<div class=\"modal\" id=\"" + obj +
         "\" tabindex=\"-1\" aria-labelledby=\"delModalLabel\" aria-hidden=\"true\">\n";
  out += "  <div class=\"modal-dialog modal-dialog-centered\">\n";
  out += "    <div class=\"modal-content\">\n";
  out += "      <div class=\"modal-body\">\n";
  out += "        You are about to delete <b>\"" + qarn::EscapeXML(text) + "\"</b>\n";
  out += "        <form id=\"" + qarn::EscapeXML(form) + "\" action=\"" +
         qarn::EscapeXML(formAction) + "\" method=\"post\">\n";
  out += "          <input type=\"hidden\" name=\"f\" value=\"del\">\n";
  out += "          <input type=\"hidden\" name=\"delId\" value=\"" + qarn::EscapeXML(id) + "\">\n";
  out += "        </form>\n";
  out += "      </div>\n";
  out += "      <div class=\"modal-footer\">\n";
  out += "        <button type=\"button\" class=\"btn btn-secondary\" "
         "data-bs-dismiss=\"modal\">Cancel</button>\n";
  // zarvo.js submits the form named by data-submit (the script policy runs no inline handler).
  out += "        <button type=\"button\" class=\"btn btn-danger\" data-submit=\"" +
         qarn::EscapeXML(form) + "\">Ok, delete</button>\n";
  out += "      </div>\n";
  out += "    </div>\n";
  out += "  </div>\n";
  out += "</div>\n";
  return out;
}

// The match is exact and case-sensitive, so "Done" or "" fall back to the orange square. st itself
// never reaches the output, so nothing here needs escaping.
std::string FA::StatusIcon(const std::string& st) const {
  std::string_view dir = "or", icon = "square";
  if (st == "na") {
    dir = "gr", icon = "x-square";
  } else if (st == "na?") {
    icon = "square-q";
  } else if (st == "done") {
    dir = "gr", icon = "check-square";
  } else if (st == "missing") {
    dir = "red", icon = "x-square";
  }
  return "<img src='/static/icons/" + std::string(dir) + "/" + std::string(icon) +
         ".svg' class='icon-sm'>";
}

// An unknown y gives the empty string whatever y2 is; for "e" and "a", an unmatched y2 gives the
// generic title.
std::string FA::TypeTitle(const std::string& y, const std::string& y2) const {
  if (y == "m") return "object";
  if (y == "i") return "document";
  if (y == "e") {
    if (y2 == "issue") return "issue";
    if (y2 == "failure") return "failure mode";
    return "event";
  }
  if (y == "a") {
    if (y2 == "test") return "test / verification";
    if (y2 == "change") return "change action";
    if (y2 == "function") return "function";
    return "action";
  }
  return {};
}

// Unlike TypeTitle, every y that is not "a", "e" or "m" counts as a document.
std::string FA::TypeTitle2(const std::string& y) const {
  if (y == "a") return "action";
  if (y == "e") return "event";
  if (y == "m") return "object";
  return "document";
}

std::string FA::TypeIcon(const std::string& y) const { return typeIcon(y, "big"); }

std::string FA::TypeIcon2(const std::string& y, const std::string& size) const {
  return typeIcon(y, size);
}

// An id of "1" maps to "/" before y is looked at. An unknown y gives "y:unknown", which has no
// leading slash.
std::string FA::YtoType(const std::string& y, const std::string& id) const {
  if (id == "1") return "/";
  std::string page = YtoType2(y);
  if (page.empty()) return y + ":unknown";
  return "/" + page + "/" + id;
}

// Only the short codes match, so "config" itself gives the empty string.
std::string FA::YtoType2(const std::string& y) const {
  if (y == "i") return "doc";
  if (y == "m") return "object";
  if (y == "a") return "action";
  if (y == "e") return "event";
  if (y == "cfg") return "config";
  return {};
}

namespace internal {

// The methods marked kMarkup are the ones returning HTML; the titles and paths are plain text and
// carry no mark.
std::vector<qarn::Method> snippetMethods() {
  return {
      qarn::Bind<&FA::Indent>("Indent", qarn::kMarkup),
      qarn::Bind<&FA::Indent1>("Indent1", qarn::kMarkup),
      qarn::Bind<&FA::DeleteDialog>("DeleteDialog", qarn::kMarkup),
      qarn::Bind<&FA::StatusIcon>("StatusIcon", qarn::kMarkup),
      qarn::Bind<&FA::TypeTitle>("TypeTitle"),
      qarn::Bind<&FA::TypeTitle2>("TypeTitle2"),
      qarn::Bind<&FA::TypeIcon>("TypeIcon", qarn::kMarkup),
      qarn::Bind<&FA::TypeIcon2>("TypeIcon2", qarn::kMarkup),
      qarn::Bind<&FA::YtoType>("YtoType"),
      qarn::Bind<&FA::YtoType2>("YtoType2"),
  };
}

}  // namespace internal
}  // namespace vantor::fa
