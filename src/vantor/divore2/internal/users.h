// The views of the store that Db publishes to templates: each one a class over the store,
// made for one call by Db's method of the same name. A new view is a class here (and its
// own .cpp file); db.h only gains the one line per published method.
//
// Thread safety: a view holds references to the store and the Db that made it and lives
// for one call; each call reads through the store's pool or saves through the Db.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "qarn/graph.h"
#include "vantor/divore2/db.h"

namespace divore2::internal {

class Store;

// The failure-analysis worksheet (fa.cpp): the list "_FA" of item entries (the node
// records in the order the walk first reaches them), each with ACTIONS, a flat EVENTS list
// (each event once, followed by its effects and then its causes, with _upperId, _indent,
// _label "", "_effect" or "_cause", _types, ACTIONS and the risk with the remaining risk)
// and _indent (0 for the item). The events and actions of an item's types join its lists:
// a type event it does not implement with its actions marked "missing", a type action its
// event lacks marked "missing"; an item action that instantiates a type action replaces it
// (_implementsId, _implementsX1). Type entries are not listed.
class WorksheetView {
 public:
  explicit WorksheetView(Store* s) : s_(s) {}
  qarn::Graph ItemFA(std::string_view id);
  // The item alone (no components), its title followed by " [T]".
  qarn::Graph ItemFA1(std::string_view id);

 private:
  Store* s_;
};

// Checklists (checklist.cpp): the item and its component subtree against a type, or
// against all of its types. Class "a" lists actions (ACTIONS), any other outcomes
// (OUTCOMES), each with _status "done", "na", "" (pending), "missing" or "na?" (no item
// implements the type's component, whose entry ends in " [T]").
class ChecklistView {
 public:
  explicit ChecklistView(Store* s) : s_(s) {}
  qarn::Graph Checklist(std::string_view id, std::string_view typeId, std::string_view cls);
  qarn::Graph ChecklistAll(std::string_view id, std::string_view cls);

 private:
  Store* s_;
};

// Trees as tree SVG (trees.cpp); the item is level 1, `depth` > 0 draws levels 1 to
// depth, else all. Under one parent a node is drawn once; a node already on the path is
// drawn but not followed.
class TreeView {
 public:
  explicit TreeView(Store* s) : s_(s) {}
  // The item and its components, objects first, then actions, then documents; classes
  // hollow. Left to right.
  std::string CTree(std::string_view id, bool embed, int depth);
  // The failure tree: the events of each node with their causes and, as notes, the
  // instances of each event; the components, types (" [T]") and actions of each node;
  // links switched off marked. Non-events end in " nok*". Right to left.
  std::string FTree(std::string_view id, bool embed, int depth);
  // The item fault tree: the overlay events of each node with their causes, and all its
  // components. Right to left.
  std::string ItemFTree(std::string_view id, bool embed, int depth);
  // The item's events, then the events of its types (up the type chain) that none of the
  // events listed before implements. A list without value.
  qarn::Graph EventsOverlay(std::string_view id);

 private:
  Store* s_;
};

// The action plan (gantt.cpp): the actions of the item, of its events and of its
// components (found by `op` below each of them, their sub-actions by "∋"), starts pushed
// behind the actions that precede them ("≺"), sorted by start, as rows "-" with id,
// upperId, name, indent, scaledStart and, with a duration, scaledDuration, duration and
// durationUnit. The shifts are written to standard output.
class PlanView {
 public:
  explicit PlanView(Store* s) : s_(s) {}
  qarn::Graph Gantt(std::string_view id, std::string_view op);

 private:
  Store* s_;
};

// Subtree packages (pack.cpp) and imports of rows (import.cpp): each a sequence of saves
// through the Db, files below its AttachDir.
class PackageView {
 public:
  PackageView(Db& db, Store* s, const std::string& attachDir, const PackageLimits& limits)
      : db_(db), s_(s), attachDir_(attachDir), limits_(limits) {}
  // The node, what is linked below it (with the parents of all but the start node) and the
  // files their documents show, as a gzip stream holding a tar archive; empty when the
  // package cannot be completed.
  qarn::Bytes Pack(std::string_view id);
  // Saves every node of a package with its stored id (a new revision, or the node again)
  // and writes its files "/file/<name>" below AttachDir; other entries are skipped.
  // Failures are logged.
  void Unpack(std::string_view data);
  // The rows of a file with the extension ext (".csv" or ".xlsx", else nothing is
  // imported) as nodes linked below `id`: CSV rows by `rel` with the default kind `y`,
  // XLSX rows as events by "[". Failures go to the log (CSV) or standard output (XLSX).
  void Import(std::string_view id, std::string_view ext, std::string_view rel,
              std::string_view y, std::string_view data);

 private:
  Status saveRecords(std::string_view tree);
  void writeAttachment(std::string_view name, std::string_view data);

  Db& db_;
  Store* s_;
  const std::string& attachDir_;
  const PackageLimits& limits_;
};

// The users table (users.cpp). Rows "-" with one field per column, or null. The login
// checks passwords against the passwd of GetUser (tessim's table check); the store has no
// password check of its own.
class UserView {
 public:
  UserView(Store* s, const UserChangedHook& userChanged)
      : s_(s), userChanged_(userChanged) {}
  qarn::Graph Users();
  qarn::Graph GetUser(std::string_view user);
  // DelUser and AddUser run only for an administrator (`by` is the session user).
  Status DelUser(std::string_view name, std::string_view by);
  // From the fields user, password, name, email, acl; an empty password keeps the stored
  // one.
  Status AddUser(const qarn::Graph& record, std::string_view by);
  // "admin", or an account whose acl holds the word "admin": the one administrator rule.
  bool IsAdmin(std::string_view user);
  // Fails unless `user` is an administrator.
  Status needAdmin(std::string_view user);

 private:
  Store* s_;
  const UserChangedHook& userChanged_;
};

}  // namespace divore2::internal
