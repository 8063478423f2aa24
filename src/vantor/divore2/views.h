// The views of the store: what pages and code read through a Db, and the sequences of saves
// that packages and imports are. Each view is a class made from a Db for one call or a few;
// the template method table (db_methods.cpp) publishes their methods as the Db's own, so a
// page calls `db.ItemFA(id)` where code calls `divore2::WorksheetView(*db).ItemFA(id)`. The
// methods that templates call keep the pages' parameters, also those without effect. A new
// view is a class here (and its own .cpp file), and each method it publishes one line of
// db_methods.cpp.
//
// Reads: a failed read is logged and gives null or the empty list "_".
//
// Thread safety: a view holds references to the Db that made it and to its store, and must
// not outlive the Db; each call reads through the store's pool or saves through the Db.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qarn/calls.h"
#include "qarn/graph.h"
#include "vantor/divore2/db.h"
#include "vantor/graphs/plan.h"

namespace divore2 {

// Base of the views: the Db and its store.
class View {
 public:
  explicit View(Db& db);

 protected:
  Db& db_;
  internal::Store* s_;
};

// Records by id, uid, code, statement and time (read.cpp); code paths, tags, the
// breadcrumb and the document comparison (paths.cpp).
class RecordView : public View {
 public:
  using View::View;
  // The live record of a node, named by `id`; an id that is no live node is tried as a uid.
  qarn::Graph GetId(std::string_view id);
  qarn::Graph GetUid(std::string_view uid);
  // The live record whose code is `code`, named by its id.
  qarn::Graph GetCode(std::string_view code);
  // The records of the rows' column "id", each with the other columns that are not its
  // own fields; `values` are bound to the statement's parameters in order.
  qarn::Graph Query(std::string_view statement, qarn::VarTexts values);
  // Every revision of the node, newest first (tombstones included).
  qarn::Graph Revisions(std::string_view id);
  // The revision saved last at or before `t` (Unix ms as decimal text).
  qarn::Graph GetIdAtTime(std::string_view id, std::string_view t);

  // The codes from the root down to the node, each after "/", following the nodes' own in
  // fields through kinds "a", "m", "e" and "i".
  std::string Path(std::string_view id);
  // The id of the node at a code path below the root ("a/b"), or "?"; "" and "/" give "1".
  std::string GetFirstByPath(std::string_view path);
  // The live nodes whose tags contain `tag` (SQL LIKE: any case, "%" and "_" match
  // anything), by title.
  qarn::Graph GetByTag(std::string_view tag);
  // The parents of the node as links, then the node itself; HTML with every title and id
  // escaped.
  std::string Breadcrumb(std::string_view id, std::string_view x1);
  // "ok" when the document of `id` has every header key of the document of `refId`, else
  // the comparison's message.
  std::string DocCompare(std::string_view refId, std::string_view id);
};

// Relations and navigation (navigation.cpp): one-step views, the tree walk, types,
// collecting walks and the status tests on tags.
//
// Relation symbols of link records (y), upper end in, lower end out: "∋" component,
// "*" action, "[" event, "→" effect (in the cause), "⇒" outcome, "⊃" type to instance (in
// the type), "-" plain child, "≺" precedence (in comes first). Ids are bound as
// parameters; a missing node or an empty id gives the empty list "_". Records of a walk
// with a symbol carry _linkId, the id of the link that joined them. Walks end on cycles: a
// node already on the current path is not followed again.
class NavigationView : public View {
 public:
  using View::View;
  // With `rel`, the nodes below `id` by that relation; without, the live rows whose in is
  // `id` (links leaving it and nodes whose own in names it). `order` must name a column of
  // current. Pages pass no condition (the third argument): a non-empty one gives the empty
  // list.
  qarn::Graph RelatedDown(std::string_view id, std::string_view rel, std::string_view cond,
                          std::string_view order);
  // The mirror image: the nodes above `id`, or the live rows whose out is `id`.
  qarn::Graph RelatedUp(std::string_view id, std::string_view rel, std::string_view cond,
                        std::string_view order);
  // One step, by title.
  qarn::Graph Components(std::string_view id);
  qarn::Graph Actions(std::string_view id);
  qarn::Graph Outcomes(std::string_view id);
  qarn::Graph Instances(std::string_view id);
  qarn::Graph SidebarItems(std::string_view id);
  // The plain children that are documents (kind "i").
  qarn::Graph SidebarDocs(std::string_view id);
  // The effects of the node, then its events, each part by title.
  qarn::Graph Events(std::string_view id);
  // The causes of the node.
  qarn::Graph EventsUp(std::string_view id);
  qarn::Graph Types(std::string_view id);
  // The tree below `id` in tree order, each record with _upperId and _indent (0 for the
  // first level); a two-symbol `rel` ("*∋") uses its first symbol at the first level and
  // its second below; `depth` > 0 lists levels 0 to depth, else all. A list without value.
  qarn::Graph RecurseDown(std::string_view id, std::string_view rel, int depth);

  // ---- types: `_types` lists hold the type records, named by their ids
  // The item's direct types, attached to it as _types on first use.
  qarn::Graph AddTypes(const qarn::Graph& item);
  // Every type reached upwards, depth first, as one _types list.
  qarn::Graph GetTypes(std::string_view id);
  // t is a direct type of i.
  bool IsInstanceOf(const qarn::Graph& i, const qarn::Graph& t);
  // Same id, or t a direct type of i, or i has types and all are types of t.
  bool Implements(const qarn::Graph& i, const qarn::Graph& t);
  // In list order, the items whose direct types include typeId.
  std::vector<qarn::Graph> InstancesInList(std::string_view typeId, const qarn::Graph& list);
  // In list order, each item that has `upper` as a type, and (again) each whose types are
  // all types of `upper`.
  std::vector<qarn::Graph> InstancesAndSiblings(const qarn::Graph& upper,
                                                const qarn::Graph& list);

  // ---- collecting walks into `list`, a node the caller owns; after a failed read the
  // list is as it was
  // The actions of `id` with _upperId and _upperX1; with root as one child ACTIONS.
  void AddActions(std::string_view id, const qarn::Graph& list, bool root);
  // The same with _types on each action; with root an earlier ACTIONS is replaced.
  void AddActionsWithTypes(std::string_view id, const qarn::Graph& list, bool root);
  // The actions of `id`, then those of its effects and events, recursively.
  void AddAllActions(std::string_view id, const qarn::Graph& list);
  // The outcomes of `id` with _upperItem and _upperItemX1, then those of its actions and
  // their components, then those of its effects and events, recursively.
  void AddOutcomes(std::string_view id, const qarn::Graph& list);
  void AddAllOutcomes(std::string_view id, const qarn::Graph& list);
  // "ACTIONS": the actions of `id`, each with all its types as _types; with comps also
  // those of its components, recursively.
  qarn::Graph ActionList(std::string_view id, bool comps);
  // "EVENTS": the effects and events of `id`, each with all its types as _types, its
  // actions as ACTIONS and its risk; then, depth first, those below each listed event that
  // are not listed yet.
  qarn::Graph EventList(std::string_view id);

  // From the words of the first value under tags: "done", "na" (also for
  // "not_applicable"), or empty.
  std::string ItemStatus(const qarn::Graph& record) const;
  // One of the values under tags is "off".
  bool ItemOff(const qarn::Graph& record) const;
};

// The failure-analysis worksheet (fa.cpp): the list "_FA" of item entries (the node
// records in the order the walk first reaches them), each with ACTIONS, a flat EVENTS list
// (each event once, followed by its effects and then its causes, with _upperId, _indent,
// _label "", "_effect" or "_cause", _types, ACTIONS and the risk with the remaining risk)
// and _indent (0 for the item). The events and actions of an item's types join its lists:
// a type event it does not implement with its actions marked "missing", a type action its
// event lacks marked "missing"; an item action that instantiates a type action replaces it
// (_implementsId, _implementsX1). Type entries are not listed.
class WorksheetView : public View {
 public:
  using View::View;
  qarn::Graph ItemFA(std::string_view id);
  // The item alone (no components), its title followed by " [T]".
  qarn::Graph ItemFA1(std::string_view id);
};

// Checklists (checklist.cpp): the item and its component subtree against a type, or
// against all of its types. Class "a" lists actions (ACTIONS), any other outcomes
// (OUTCOMES), each with _status "done", "na", "" (pending), "missing" or "na?" (no item
// implements the type's component, whose entry ends in " [T]").
class ChecklistView : public View {
 public:
  using View::View;
  qarn::Graph Checklist(std::string_view id, std::string_view typeId, std::string_view cls);
  qarn::Graph ChecklistAll(std::string_view id, std::string_view cls);
};

// The dashboard of an item (dashboard.cpp): its worksheet and its checklists of both classes
// in one read, as the node "dashboard" with "_FA", the entries of ItemFA with only their id,
// x1 and EVENTS, each event with only its id, x1 and _risk, and "checks", the entries of
// ChecklistAll with only their id, x1, ACTIONS and OUTCOMES (each list as the class's own
// checklist has it), each element with only its _status, id, x1, _upperX1 and
// _upperItemX1: what the dashboard shows of them. A node that has none of those fields is
// whole.
class DashboardView : public View {
 public:
  using View::View;
  qarn::Graph Dashboard(std::string_view id);
};

// Trees as tree SVG (trees.cpp); the item is level 1, `depth` > 0 draws levels 1 to
// depth, else all. Under one parent a node is drawn once; a node already on the path is
// drawn but not followed. `typ` has no effect.
class TreeView : public View {
 public:
  using View::View;
  // The item and its components, objects first, then actions, then documents; classes
  // hollow. Left to right.
  std::string CTree(std::string_view id, bool embed, int depth);
  // The failure tree: the events of each node with their causes and, as notes, the
  // instances of each event; the components, types (" [T]") and actions of each node;
  // links switched off marked. Non-events end in " nok*". Right to left.
  std::string FTree(std::string_view id, std::string_view typ, bool embed, int depth);
  // FTree of the whole tree, embedded.
  std::string FT(std::string_view id);
  // The item fault tree: the overlay events of each node with their causes, and all its
  // components. Right to left.
  std::string ItemFTree(std::string_view id, std::string_view typ, bool embed, int depth);
  // ItemFTree of the whole tree, embedded.
  std::string ItemFT(std::string_view id);
  // The item's events, then the events of its types (up the type chain) that none of the
  // events listed before implements. A list without value.
  qarn::Graph EventsOverlay(std::string_view id);
};

// The action plan (gantt.cpp, action_plan.cpp).
class PlanView : public View {
 public:
  using View::View;
  // The actions of the item, of its events and of its components (found by `op` below
  // each of them, their sub-actions by "∋"), starts pushed behind the actions that precede
  // them ("≺"), sorted by start, as rows "-" with id, upperId, name, indent, scaledStart
  // and, with a duration, scaledDuration, duration and durationUnit. The shifts are
  // written to standard output. `g` has no effect.
  qarn::Graph Gantt(const qarn::Graph& g, std::string_view id, std::string_view op);
  // The plan for the Gantt chart and the project-schedule XML: the actions linked from
  // `id` by `typ` (empty: "∋"), by title, each with its sub-actions by "∋" and its
  // predecessors ("≺") among its siblings; nodes of other kinds are left out with what lies
  // below them. Read in two statements. Dates, durations ("<n>d", "<n>h", any case) and
  // progress that cannot be read count as 0. Not for templates.
  vantor::graphs::ActionList ActionPlan(std::string_view id, std::string_view typ);
};

// Subtree packages (pack.cpp) and imports of rows (import.cpp): each a sequence of saves
// through the Db, files below its AttachDir, within its PackageLimits.
class PackageView : public View {
 public:
  explicit PackageView(Db& db);
  // The node, what is linked below it (with the parents of all but the start node) and the
  // files their documents show, as a gzip stream holding a tar archive; empty when the
  // package cannot be completed.
  qarn::Bytes Pack(std::string_view id);
  // Saves every node of a package with its stored id (a new revision, or the node again)
  // and writes its files "/file/<name>" below AttachDir; other entries are skipped.
  // Failures are logged.
  void Unpack(std::string_view data);
  // Unpack as templates call it: the package as text or bytes; `id` and `noRoot` are not
  // used.
  void Unpack(std::string_view id, const qarn::Value& data, bool noRoot);
  // The rows of a file with the extension ext (".csv" or ".xlsx", else nothing is
  // imported) as nodes linked below `id`: CSV rows by `rel` with the default kind `y`,
  // XLSX rows as events by "[". Failures go to the log (CSV) or standard output (XLSX).
  // Always true.
  bool Import(std::string_view id, std::string_view ext, std::string_view rel,
              std::string_view y, std::string_view data);

 private:
  Status saveRecords(std::string_view tree);
  void writeAttachment(std::string_view name, std::string_view data);

  const std::string& attachDir_;
  const PackageLimits& limits_;
};

}  // namespace divore2
