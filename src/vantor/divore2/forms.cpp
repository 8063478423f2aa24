// Form posts: the checks of typed values, the causes of failed saves and the outcome node
// that the page heads show.
#include "vantor/divore2/internal/forms.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdio>

#include "qarn/format.h"
#include "qarn/lexer.h"
#include "vantor/divore2/internal/plan.h"
#include "vantor/divore2/internal/store.h"

namespace divore2::internal {

namespace {

using qarn::Graph;

// Display names of record fields, read by FieldLabel; a field not listed here is shown under its
// own name.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"x1", "Title"},     {"x0", "Code"},        {"doc", "Text"},         {"tags", "Tags"},
    {"t0", "Start"},     {"t1", "End"},         {"td", "Expected duration"},
    {"progress", "Completed %"},                {"severity", "Severity"}, {"prob", "Probability"},
    {"detection", "Detection"},                 {"version", "Version"},  {"data", "Data"},
    {"in", "In"},        {"out", "Out"},        {"y", "Kind"},
};

// A whole number from 0 to 100, as the percent field of the plan is read.
bool percentText(std::string_view s) {
  int v = 0;
  // from_chars must use up the whole text, so "50%" or " 50" fail, and a number past the range of
  // int gives an error code rather than a wrapped value.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v >= 0 && v <= 100;
}

// The problem of one typed text of a plan field; empty when the readers read it.
std::string planProblem(std::string_view name, std::string_view v) {
  // An empty text passes, so clearing a plan field is never refused here.
  if (v.empty()) return {};
  if (name == "td") {
    auto d = planDuration(v);
    // Only a duration that parses and is zero or more passes.
    if (d.ok() && d.value >= 0) return {};
    return qarn::Sprintf("\"%s\" is no duration: write a number followed by d (days) or h (hours), such as 2d or 36h", std::string(v));
  }
  if (name == "t0" || name == "t1") {
    if (readPlanTime(v)) return {};
    return qarn::Sprintf("\"%s\" is no date and time such as 2027-01-10 08:00", std::string(v));
  }
  if (name == "progress") {
    if (percentText(v)) return {};
    return qarn::Sprintf("\"%s\" is no whole number from 0 to 100", std::string(v));
  }
  // Fields other than td, t0, t1 and progress take any text here.
  return {};
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

}  // namespace divore2::internal

namespace divore2 {

std::string FieldLabel(std::string_view field) {
  // A linear scan of the table: "td" gives "Expected duration", while an unlisted field such as
  // "u" comes back unchanged.
  for (auto [name, label] : internal::kLabels) {
    if (name == field) return std::string(label);
  }
  return std::string(field);
}

}  // namespace divore2

namespace divore2::internal {

std::string valueProblem(std::string_view name, const Graph& f) {
  // Every text value is scanned for control characters before the plan check, so that fault is
  // reported first even when the first value is also a bad date; values that are not text are
  // skipped.
  for (const Graph& v : f.Out()) {
    if (!v.This().isText()) continue;
    for (char c : v.This().textView()) {
      if (qarn::isStopControl(static_cast<uint8_t>(c))) {
        return qarn::Sprintf("holds a control character (byte 0x%02x) that the store cannot keep",
                             static_cast<int>(static_cast<uint8_t>(c)));
      }
    }
  }
  // The plan readers read the first value.
  if (!f.Out().empty() && f.Out().front().This().isText()) {
    // Only the first value goes through the plan check; later values are checked for control
    // characters alone.
    return planProblem(name, f.Out().front().This().textView());
  }
  return {};
}

std::string causeOf(const std::string& error) {
  // The exact lock message is tested first, then substrings of SQLite's own error texts in a fixed
  // order, so the first match wins; an error that matches none becomes kCauseRefused.
  if (error == "database locked by another user") return kCauseLocked;
  if (contains(error, sqlite3_errstr(SQLITE_FULL))) return kCauseFull;
  if (contains(error, sqlite3_errstr(SQLITE_READONLY))) return kCauseReadOnly;
  if (contains(error, sqlite3_errstr(SQLITE_BUSY))) return kCauseBusy;
  if (contains(error, "cannot be written as Qarn text")) return kCauseValue;
  return kCauseRefused;
}

Graph outcome(std::string_view op, const qarn::Status& result, const Refusal& why) {
  // "del" and "move" choose their own wording; any other op, including an empty one, reads as a
  // save.
  const char* done = op == "del" ? "Deleted" : op == "move" ? "Moved" : "Saved";
  const char* not_done = op == "del" ? "Not deleted" : op == "move" ? "Not moved" : "Not saved";
  Graph o = Graph::New(qarn::Value("outcome"));
  o.Add("op").Add(std::string(op));
  if (result.ok()) {
    o.Add("ok").Add("true");
    o.Add("cause").Add("");
    o.Add("message").Add(std::string(done) + ".");
    return o;
  }
  // A cause already set in why takes precedence over one read from the error text.
  const std::string cause = why.cause.empty() ? causeOf(result.errorText()) : why.cause;
  std::string message;
  if (cause == kCauseLocked) {
    message = why.holder.empty() ? "this item is being edited by another user at the moment"
                                 : "this item is being edited by " + why.holder + " at the moment";
  } else if (cause == kCauseFull) {
    message = "the disk of the store is full";
  } else if (cause == kCauseReadOnly) {
    message = "the store is read-only";
  } else if (cause == kCauseBusy) {
    message = "the store is busy; try again";
  } else if (cause == kCauseValue) {
    if (why.field.empty()) {
      message = "a value holds a control character that the store cannot keep";
    } else {
      // A field such as "e.td" is labeled by the part after its first dot, giving "Expected
      // duration (e.td) …"; with no dot, find returns npos, npos + 1 wraps to 0, and the whole
      // name is used.
      message = FieldLabel(why.field.substr(why.field.find('.') + 1)) + " (" + why.field + ") " +
                why.problem;
    }
  } else if (cause == kCauseConflict) {
    // The user named in the current record's "u" node, or "someone" when it is empty.
    std::string by = why.current.Node("u").String();
    message = (by.empty() ? std::string("someone") : by) +
              " changed this item after you opened it; its current values stand beside yours, "
              "and saving again replaces them with yours";
  } else {
    // An unrecognised cause shows the raw error text.
    message = result.errorText();
  }
  o.Add("ok").Add("false");
  o.Add("cause").Add(cause);
  // For example "Not saved: the store is read-only."
  o.Add("message").Add(std::string(not_done) + ": " + message + ".");
  // These nodes are added only when why holds them, so a page can test for their presence.
  if (!why.field.empty()) o.Add("field").Add(why.field);
  if (!why.holder.empty()) o.Add("holder").Add(why.holder);
  if (why.current) o.Add("current").AddNodes(why.current);
  return o;
}

}  // namespace divore2::internal
