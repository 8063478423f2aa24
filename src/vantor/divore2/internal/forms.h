// Form posts: the checks of typed values and the outcome a page shows the person who posted.
#pragma once

#include <string>
#include <string_view>

#include "qarn/graph.h"
#include "qarn/value.h"

namespace divore2::internal {

// Causes of a post that was not saved, as the outcome's `cause` names them.
inline constexpr const char* kCauseLocked = "locked";
inline constexpr const char* kCauseFull = "full";
inline constexpr const char* kCauseReadOnly = "readonly";
inline constexpr const char* kCauseBusy = "busy";
inline constexpr const char* kCauseValue = "value";
inline constexpr const char* kCauseConflict = "conflict";
inline constexpr const char* kCauseRefused = "refused";

// The form field that carries the revision an edit form was loaded from; never saved.
inline constexpr const char* kBaseField = "_base";

// Why a post was not saved, beside the store's error text.
struct Refusal {
  std::string cause;
  std::string field;    // the form field of a refused value ("obj.td")
  std::string problem;  // what is wrong with that value
  std::string holder;   // the user holding the edit lock
  qarn::Graph current;  // the current record, when the form's base is no longer current
};

// What is wrong with the values of the record field `f` (named `name`): a control byte the
// store cannot keep, or a plan field the plan readers cannot read; empty when nothing is.
std::string valueProblem(std::string_view name, const qarn::Graph& f);

// The cause of a save's error text (the store's own texts and SQLite's), else kCauseRefused.
std::string causeOf(const std::string& error);

// The outcome node of one post of operation `op` ("add", "upd", "del", "move").
qarn::Graph outcome(std::string_view op, const qarn::Status& result, const Refusal& why);

}  // namespace divore2::internal
