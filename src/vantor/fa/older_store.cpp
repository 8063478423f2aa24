// The operations of FA over the older store (divore): component, action and event trees,
// checklists of type actions, the fault tree, the element tree, the timeline, exports,
// copies, links and sequences. Each takes the store through a holder node; any other
// holder (the page context's store) gives the method's fixed empty result.
//
// Every walk ends on cycles and stays bounded: a record already expanded in the walk is
// listed once more, marked "_repeated", but not followed, and no walk goes below
// qarn::kMaxDepth. Ids are checked to be ids before they go into a statement, so that no
// value can change what a statement selects (or what AddSequence deletes).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qarn/binary.h"
#include "qarn/format.h"
#include "qarn/logging.h"
#include "qarn/text.h"
#include "vantor/divore/db.h"
#include "vantor/document/document.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"
#include "vantor/graphs/tree.h"
#include "vantor/strings/text.h"

namespace vantor::fa {
namespace {

using qarn::Graph;

// Letters, digits, "_" and "-": every id the stores make, and nothing that could end a
// quoted text or add to a statement.
bool isId(std::string_view s) {
  // An empty text is not an id, so an empty id never reaches a statement.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A text that can stand between quotes of a statement.
bool isQuotable(std::string_view s) { return s.find_first_of("'\"`") == std::string_view::npos; }

// These values index kStatements, so the enumerators must stay in the same order as its rows.
enum class Rel { kComponents, kActions, kEvents, kEffects, kCauses, kTypes, kInstances, kFailures };

// The two literal pieces around the id, by relation.
struct Statement {
  const char* head;
  const char* tail;
};
// Each head ends inside an open quote and its tail closes it, so select puts a checked id between
// them. kEffects and kCauses use the same link type in opposite directions, as do kInstances and
// kTypes. So causes are effects read backward, and types are instances read backward.
constexpr Statement kStatements[] = {
    {"select * from links.out where y=='∋' && in=='", "' order x1"},
    {"select * from links.out where y=='*' && in=='", "' order x1"},
    {"select * from links.out where y=='[' && in=='", "' order x1"},
    {"select * from links.out where y=='→' && in=='", "' order x1"},
    {"select * from links.in where y=='→' && out=='", "' order x1"},
    {"select * from links.in where y=='⊃' && out=='", "' order x1"},
    {"select * from links.out where y=='⊃' && in=='", "' order x1"},
    {"select * from links.out where (y=='[' && y2=='failure') && in=='", "' order x1"},
};

std::string idOf(const Graph& r) { return r.Node("id").String(); }
std::string titleOf(const Graph& r) { return r.Node("x1").String(); }

// The records a statement selects; nothing for an id that is not one.
std::vector<Graph> select(divore::Db& store, std::string_view head, std::string_view id,
                          std::string_view tail) {
  // A text that fails isId returns nothing without any query, so a walk that reaches an empty or
  // malformed id stops there.
  if (!isId(id)) return {};
  std::string q(head);
  q.append(id).append(tail);
  return std::vector<Graph>(store.Query(q).Out());
}

std::vector<Graph> related(divore::Db& store, Rel rel, std::string_view id) {
  const Statement& s = kStatements[static_cast<int>(rel)];
  return select(store, s.head, id, s.tail);
}

void annotate(const Graph& r, std::string_view name, qarn::Value v) { r.Add(name).Add(std::move(v)); }

// The store, the result and the visited ids that the list operations share.
struct Db {
  explicit Db(divore::Db& s) : store(s) {}
  divore::Db& store;
  // Root of the list that the walk fills. Its children are the records in the order the walk
  // reached them.
  Graph result = Graph::New("_");
  // This set is shared by one whole call, so fillEvents can skip an event already listed under
  // another item in the same events walk.
  std::unordered_set<std::string> visited;
};

// ---- Components: the component tree below an item, depth first.
Graph components(divore::Db& store, const std::string& id, int64_t depth) {
  Graph result = Graph::New("_");
  Graph root = store.GetId(id);
  // An unknown id gives an empty list rather than a null graph.
  if (!root) return result;
  struct Step {
    Graph record;
    std::string upper;
    int64_t indent;
  };
  std::unordered_set<std::string> expanded;
  // An explicit stack takes the place of recursion. Children are pushed in reverse so they pop in
  // their query order by x1, which gives a depth-first preorder.
  std::vector<Step> steps{{root, "", 0}};
  while (!steps.empty()) {
    Step s = std::move(steps.back());
    steps.pop_back();
    // Only the root has an empty upper id, so the root itself is never listed.
    if (!s.upper.empty()) {
      result.Add(s.record);
      annotate(s.record, "_indent", s.indent);
      annotate(s.record, "_upperId", s.upper);
    }
    // Records at the depth limit are listed but not expanded, and a negative depth leaves only
    // kMaxDepth as the limit. Example: with depth 1, the root's direct components are listed at
    // indent 1 and go no further.
    if ((depth >= 0 && s.indent >= depth) || s.indent >= qarn::kMaxDepth) continue;
    std::string rid = idOf(s.record);
    // A record reached a second time is listed again with _repeated, but its components are not
    // queried again, which ends cycles.
    if (!expanded.insert(rid).second) {
      s.record.Add("_repeated");
      continue;
    }
    std::vector<Graph> parts = related(store, Rel::kComponents, rid);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) steps.push_back({*it, rid, s.indent + 1});
  }
  return result;
}

// ---- Actions: the actions of an item, its components, types, events, effects and causes.
void actionList(Db& db, const std::string& id, int64_t depth, bool components, bool types) {
  struct Step {
    std::string id;
    int64_t indent;
    std::string rel;
  };
  // The start has indent 0, so its own actions get neither _upper nor _indent.
  std::vector<Step> steps{{id, 0, "system"}};
  while (!steps.empty()) {
    Step s = std::move(steps.back());
    steps.pop_back();
    // This test is depth < indent, unlike in components. Example: with depth 1, steps at indent 1
    // are still expanded and list their actions, while indent 2 is skipped.
    if ((depth >= 0 && depth < s.indent) || s.indent >= qarn::kMaxDepth) continue;
    // Each id is expanded once per Db. A second path to the same id adds nothing, not even a
    // _repeated mark.
    if (!db.visited.insert(s.id).second) continue;
    for (const Graph& a : related(db.store, Rel::kActions, s.id)) {
      db.result.Add(a);
      if (s.indent > 0) {
        annotate(a, "_upper", s.rel);
        annotate(a, "_indent", s.indent);
      }
    }
    std::vector<Step> next;
    // Related ids are collected in a fixed order: components, types, events, effects, then causes.
    // Pushing them reversed makes them pop in that order. Events, effects and causes all report
    // their _upper as event.
    auto add = [&](Rel rel, const char* name) {
      for (const Graph& r : related(db.store, rel, s.id)) next.push_back({idOf(r), s.indent + 1, name});
    };
    if (components) add(Rel::kComponents, "component");
    if (types) add(Rel::kTypes, "type");
    add(Rel::kEvents, "event");
    add(Rel::kEffects, "event");
    add(Rel::kCauses, "event");
    for (auto it = next.rbegin(); it != next.rend(); ++it) steps.push_back(std::move(*it));
  }
}

// ---- Events: the item tree with the events of each item and their chains.
// A child ACTIONS of r holding its actions, each with its own events below EVENTS.
void giveActions(divore::Db& store, const Graph& r) {
  // ACTIONS is added even when r has no actions, and each listed action gets an EVENTS child,
  // possibly empty.
  Graph list = r.Add("ACTIONS");
  for (const Graph& a : related(store, Rel::kActions, idOf(r))) {
    list.Add(a);
    Graph events = a.Add("EVENTS");
    for (const Graph& e : related(store, Rel::kEvents, idOf(a))) events.Add(e);
  }
}

// The effects (or causes) of e, and theirs, into one list.
Graph chain(divore::Db& store, const Graph& e, Rel rel, const char* relType) {
  Graph list = Graph::New(rel == Rel::kEffects ? "EFFECTS" : "CAUSES");
  // The start event counts as expanded already, so a chain that leads back to it is marked
  // _repeated instead of walked again.
  std::unordered_set<std::string> expanded{idOf(e)};
  struct Step {
    Graph record;
    int depth;
  };
  std::vector<Step> steps;
  auto push = [&](const std::string& id, int depth) {
    std::vector<Graph> next = related(store, rel, id);
    for (auto it = next.rbegin(); it != next.rend(); ++it) steps.push_back({*it, depth});
  };
  push(idOf(e), 1);
  while (!steps.empty()) {
    Step s = std::move(steps.back());
    steps.pop_back();
    // Every reached record is annotated, listed and given its actions, repeats included. Only its
    // own further chain is cut.
    annotate(s.record, "_relType", relType);
    list.Add(s.record);
    giveActions(store, s.record);
    if (!expanded.insert(idOf(s.record)).second) {
      s.record.Add("_repeated");
      continue;
    }
    // A record at depth kMaxDepth is listed, but its own links are not queried.
    if (s.depth < qarn::kMaxDepth) push(idOf(s.record), s.depth + 1);
  }
  return list;
}

// Lists each event of the item under events, with its causes, effects and actions. An event
// already in db.visited is skipped entirely, so the first item that reaches an event owns it.
void fillEvents(Db& db, const std::string& item, const Graph& events) {
  for (const Graph& e : related(db.store, Rel::kEvents, item)) {
    std::string eid = idOf(e);
    if (db.visited.count(eid)) continue;
    events.Add(e);
    db.visited.insert(eid);
    e.Add(chain(db.store, e, Rel::kCauses, "cause"));
    e.Add(chain(db.store, e, Rel::kEffects, "effect"));
    giveActions(db.store, e);
  }
}

Graph events(Db& db, const std::string& id) {
  Graph root = db.store.GetId(id);
  // An unknown root returns the still empty result of db.
  if (!root) return db.result;
  struct Step {
    Graph record;
    int64_t indent;
    std::string rel;
    std::string instance;  // for a type: the item it is a type of
  };
  std::vector<Step> steps{{root, 0, "system", ""}};
  while (!steps.empty()) {
    Step s = std::move(steps.back());
    steps.pop_back();
    std::string i = idOf(s.record);
    // When a type is reached from an item after its entry already exists in result, that item's id
    // is appended to the entry's ofId.
    if (!s.instance.empty()) {
      if (Graph entry = db.result.Node(i)) entry.NodeOrNew("ofId").Add(s.instance);
    }
    // Each id gets one entry, keyed by id under result. A repeat or a step at kMaxDepth adds no
    // entry.
    if (s.indent >= qarn::kMaxDepth || !db.visited.insert(i).second) continue;
    // The entry is a new node, not the record itself, so it carries only the fields set here plus
    // ofId and EVENTS.
    Graph entry = db.result.Add(i);
    annotate(entry, "x1", titleOf(s.record));
    annotate(entry, "id", i);
    annotate(entry, "y", s.record.Node("y").String());
    annotate(entry, "_upper", s.rel);
    annotate(entry, "_indent", s.indent);
    if (Graph of = s.record.Node("ofId")) entry.Add(of);
    fillEvents(db, i, entry.Add("EVENTS"));
    std::vector<Step> next;
    // Children follow in the order components, actions, types. Only types carry the current id as
    // their instance.
    for (const Graph& r : related(db.store, Rel::kComponents, i))
      next.push_back({r, s.indent + 1, "component", ""});
    for (const Graph& r : related(db.store, Rel::kActions, i))
      next.push_back({r, s.indent + 1, "action", ""});
    for (const Graph& r : related(db.store, Rel::kTypes, i))
      next.push_back({r, s.indent + 1, "type", i});
    for (auto it = next.rbegin(); it != next.rend(); ++it) steps.push_back(std::move(*it));
  }
  return db.result;
}

// Three heading rows of four columns each, matching the four cells of every row that EventsTable
// appends.
qarn::Table headingRows() {
  return qarn::Table{{{"**Title / FMEA", "", "", ""},
                      {"", "", "", ""},
                      {"%40_*Item", "%60_*Failure", "%60_*Action", "%20_*Risk"}}};
}

// ---- Checklists of type actions (or type effects).
Graph checklist(divore::Db& store, const std::string& id, bool outputs) {
  // outputs picks effects instead of actions. This applies both to what each type contributes and
  // to the item's own local records.
  Rel of = outputs ? Rel::kEffects : Rel::kActions;
  // Type actions along every type chain, depth first, each type once.
  std::vector<Graph> collected;
  std::unordered_set<std::string> typesSeen;
  std::vector<std::pair<Graph, int>> pending;
  auto pushTypes = [&](const std::string& x, int depth) {
    std::vector<Graph> types = related(store, Rel::kTypes, x);
    for (auto it = types.rbegin(); it != types.rend(); ++it) pending.push_back({*it, depth});
  };
  // The item's direct types start at depth 1, and each type's own types follow depth first.
  pushTypes(id, 1);
  while (!pending.empty()) {
    auto [t, depth] = pending.back();
    pending.pop_back();
    std::string tid = idOf(t);
    // A type reached along two chains contributes its actions only once.
    if (!typesSeen.insert(tid).second) continue;
    for (const Graph& a : related(store, of, tid)) {
      annotate(a, "_upperId", tid);
      annotate(a, "_upperX1", titleOf(t));
      collected.push_back(a);
    }
    if (depth < qarn::kMaxDepth) pushTypes(tid, depth + 1);
  }
  Graph list = Graph::New("_");
  for (const Graph& a : collected) {
    // Each entry is a new node named by the action's id. check 0 means no local record has matched
    // it yet.
    Graph e = list.Add(idOf(a));
    annotate(e, "id", idOf(a));
    annotate(e, "x1", titleOf(a));
    annotate(e, "check", "0");
    annotate(e, "_upperId", a.Node("_upperId").String());
    annotate(e, "_upperX1", a.Node("_upperX1").String());
  }
  // Only the most derived type actions stay.
  std::unordered_set<std::string> derivedFrom;
  // Collects every type of every listed action. An entry whose id appears among them has a derived
  // action in the list too. Example: if listed action B has type A and A is listed as well, A is
  // removed and only B stays.
  for (const Graph& e : list.Out())
    for (const Graph& t : related(store, Rel::kTypes, e.ThisString())) derivedFrom.insert(idOf(t));
  qarn::ChildList& listed = list.MutableOut();
  listed.erase(std::remove_if(listed.begin(), listed.end(),
                              [&](const Graph& e) { return derivedFrom.count(e.ThisString()) > 0; }),
               listed.end());

  // The local records are the item's effects when outputs is set. Otherwise they are every action
  // that actionList finds with no depth limit, following only events, effects and causes.
  std::vector<Graph> locals;
  if (outputs) {
    locals = related(store, Rel::kEffects, id);
  } else {
    Db db{store};
    actionList(db, id, -1, false, false);
    locals = std::vector<Graph>(db.result.Out());
  }
  const char* localsName = outputs ? "localOutputs" : "localActions";
  for (const Graph& l : locals) {
    // A local record marks the type action it was made from, found through its own types. check
    // becomes 2 for status actual and 1 otherwise, and the record is added under localActions or
    // localOutputs.
    for (const Graph& t : related(store, Rel::kTypes, idOf(l))) {
      Graph e = list.Node(idOf(t));
      // Types that are not in the list are skipped, whether removed as less derived or never a
      // type action.
      if (!e) continue;
      e.NodeSet("check", l.Node("status").String() == "actual" ? "2" : "1");
      e.NodeOrNew(localsName).Add(l);
    }
  }
  return list;
}

// ---- Saves
// Saves a new record and answers its id; empty when the save failed (logged).
std::string saveNew(divore::Db& store, const Graph& r, std::string_view what) {
  // A non-null answer from Add is an error. On success the id is read back from r after the save.
  if (auto e = store.Add(r)) {
    QLOG(what, e->text);
    return {};
  }
  return idOf(r);
}

// A bare link record holding its type y and the ids of its in and out ends. It has no id of its
// own until it is saved.
Graph link(std::string_view y, std::string_view in, std::string_view out) {
  Graph g = Graph::New();
  annotate(g, "y", y);
  annotate(g, "in", in);
  annotate(g, "out", out);
  return g;
}

// A copy of the record of refId saved as a new record, linked from objId with linkY and
// from refId as its type.
void copyFromType(divore::Db& store, const std::string& refId, const std::string& objId,
                  const std::string& linkY, const char* version, const std::string* user,
                  std::string_view what) {
  // The source is fetched and stripped of id and status, so saving makes a new record. It is then
  // stamped with version and, when a user is given, with u.
  Graph r = store.GetId(refId);
  if (!r) return;
  r.Delete("id");
  r.Delete("status");
  r.NodeSet("version", version);
  if (user) r.NodeSet("u", *user);
  std::string n = saveNew(store, r, what);
  // Without a new id no links are made. A failed link save is only logged, and the copy stays.
  if (n.empty()) return;
  saveNew(store, link(linkY, objId, n), what);
  // This link has in refId and out as the copy, which is what kTypes reads from the copy's side.
  // So the checklist finds refId as the copy's type.
  saveNew(store, link("⊃", refId, n), what);
}

// ---- Export
std::vector<std::string> connected(divore::Db& store, const std::string& id) {
  // Answers every id joined to id through link ends in either direction, starting with id itself,
  // in depth-first discovery order.
  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
  std::vector<std::string> pending{id};
  while (!pending.empty()) {
    std::string x = std::move(pending.back());
    pending.pop_back();
    // The ids of link records enter the walk too, so the result lists both the items and the links
    // joining them. Empty ends and non-ids are dropped here.
    if (!isId(x) || !seen.insert(x).second) continue;
    order.push_back(x);
    std::vector<std::string> next;
    for (const Graph& r : select(store, "select * where in=='", x, "'")) {
      next.push_back(idOf(r));
      if (std::string o = r.Node("out").String(); !o.empty()) next.push_back(o);
    }
    for (const Graph& r : select(store, "select * where out=='", x, "'")) {
      next.push_back(idOf(r));
      if (std::string i = r.Node("in").String(); !i.empty()) next.push_back(i);
    }
    for (auto it = next.rbegin(); it != next.rend(); ++it) pending.push_back(std::move(*it));
  }
  return order;
}

// ---- Typed links ("l" links with the type in y2): the records at their other end.
Graph typedLinks(divore::Db& store, std::string_view source, std::string_view end,
                 const std::string& typ, const std::string& id) {
  Graph result = Graph::New("_");
  // typ goes into the statement checked only for quote characters. A typ with any quote gives an
  // empty result.
  if (!isQuotable(typ)) return result;
  // source and end are fixed texts from LinksOut and LinksIn. Example: LinksOut with typ t and id
  // a1 selects from links.out where (y=='l' && y2=='t') && (in=='a1') order x1.
  std::string head = qarn::Sprintf("select * from %v where (y=='l' && y2=='%v') && (%v=='",
                                   source, typ, end);
  for (const Graph& r : select(store, head, id, "') order x1")) result.Add(r);
  return result;
}

// ---- Element tree
void elementTree(divore::Db& store, const std::string& id, std::string& out) {
  auto objects = [&](const std::string& x) {
    // Children are records with y m whose in is x, ordered by title.
    return select(store, "select * where y=='m' && in=='", x, "' order x1");
  };
  struct Level {
    std::vector<Graph> objects;
    size_t next = 0;
  };
  // levels[k] iterates the objects of path[k], so the two always have the same size, with id at
  // the bottom of path.
  std::vector<Level> levels;
  std::vector<std::string> path{id};
  // When id has no objects, nothing at all is written, not even an empty list.
  if (auto first = objects(id); !first.empty()) {
    out += "<ul class='nested active'>\n";
    levels.push_back({std::move(first)});
  }
  while (!levels.empty()) {
    Level& l = levels.back();
    // A finished level closes its ul and, unless it was the top level, also the li that opened it.
    if (l.next == l.objects.size()) {
      out += "</ul>\n";
      levels.pop_back();
      path.pop_back();
      if (!levels.empty()) out += "</li>\n";
      continue;
    }
    Graph o = l.objects[l.next++];
    std::string oid = idOf(o);
    std::vector<Graph> sub;
    // An object already open higher up is written as a leaf, which ends cycles. Nesting also stops
    // at kMaxDepth levels the same way.
    bool onPath = std::find(path.begin(), path.end(), oid) != path.end();
    if (!onPath && levels.size() < static_cast<size_t>(qarn::kMaxDepth)) sub = objects(oid);
    if (sub.empty()) {
      out += "<li><a href='/element/" + qarn::EscapeXML(oid) + "'>" + qarn::EscapeXML(titleOf(o)) +
             "</a></li>\n";
      continue;
    }
    out += "<li class='caret'><a href='/element/" + qarn::EscapeXML(oid) + "'>" +
           qarn::EscapeXML(titleOf(o)) + "</a>\n";
    out += "<ul class='nested active'>\n";
    path.push_back(oid);
    levels.push_back({std::move(sub)});
  }
}

// ---- Fault tree: the nodes in drawing order with their parents, assembled at the end.
std::string faultTree(divore::Db& store, const std::string& id, bool embed, int64_t depth) {
  using graphs::TreeNode;
  // An unknown root gives an empty string.
  Graph root = store.GetId(id);
  if (!root) return {};
  struct Item {
    TreeNode node;
    // Index of the parent in items. Only the root, at index 0, holds kNone.
    size_t parent;
  };
  struct Step {
    Graph record;
    bool off, type;
    int64_t level;
    size_t parent;
  };
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::vector<Item> items;
  std::unordered_set<std::string> expanded;
  std::vector<Step> steps{{root, false, false, 0, kNone}};
  // A link is drawn as off when the st field under the record's _link holds off.
  auto isOff = [](const Graph& r) { return r.Get("_link.st").String() == "off"; };
  while (!steps.empty()) {
    Step s = std::move(steps.back());
    steps.pop_back();
    // A depth of 0 or less means no limit. Otherwise, records deeper than depth are not listed at
    // all, unlike in components.
    if (depth > 0 && depth < s.level) continue;
    std::string i = idOf(s.record);
    std::string y = s.record.Node("y").String();
    std::string name = titleOf(s.record);
    // Types get the mark [T], and any record whose y is not e gets the suffix failure.
    if (s.type) name += " [T]";
    if (y != "e") name += " failure";
    size_t at = items.size();
    items.push_back({TreeNode(name, i, y, s.off), s.parent});
    // Every reached record becomes a node, repeats included. Only expansion is cut, by expanded
    // and kMaxDepth.
    if (s.level >= qarn::kMaxDepth || !expanded.insert(i).second) continue;
    std::vector<Step> next;
    // The children of an e record are its causes, with its instances as notes. The children of any
    // other record are its failures, components and types, in that order.
    if (y == "e") {
      for (const Graph& inst : related(store, Rel::kInstances, i))
        items[at].node.Notes.emplace_back(titleOf(inst), i, "");
      for (const Graph& c : related(store, Rel::kCauses, i))
        next.push_back({c, isOff(c), false, s.level + 1, at});
    } else {
      for (const Graph& f : related(store, Rel::kFailures, i))
        next.push_back({f, isOff(f), false, s.level + 1, at});
      for (const Graph& c : related(store, Rel::kComponents, i))
        next.push_back({c, false, false, s.level + 1, at});
      for (const Graph& t : related(store, Rel::kTypes, i))
        next.push_back({t, false, true, s.level + 1, at});
    }
    for (auto it = next.rbegin(); it != next.rend(); ++it) steps.push_back(std::move(*it));
  }
  // Children come after their parent: from the back, each node is complete when it moves
  // into its parent, whose list then holds its children last first.
  for (size_t k = items.size(); k-- > 1;) {
    std::reverse(items[k].node.Out.begin(), items[k].node.Out.end());
    items[items[k].parent].node.Out.push_back(std::move(items[k].node));
  }
  // The loop stops at k = 1, so the root's own list is reversed here. Example: a root with
  // children at 1 and 2 receives 2 and then 1, and this reverse makes it [1, 2].
  std::reverse(items[0].node.Out.begin(), items[0].node.Out.end());
  return graphs::TreeLayout(items[0].node, embed, true);
}

// Unix seconds as the milliseconds the dates take, saturated.
int64_t millis(int64_t seconds) {
  // kMax × 1000 fits in int64, so clamping first keeps the multiplication from overflowing.
  // Example: 1 second becomes 1000.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  return std::clamp(seconds, -kMax, kMax) * 1000;
}

void timelineEntries(const std::vector<Graph>& list, const char* label, const char* circle,
                     const char* page, std::string& out) {
  for (const Graph& r : list) {
    // Each record writes two grid rows: its date with the label, then its linked title. The id and
    // title are escaped. The label, circle and page are fixed texts from TimelineGap.
    out += "<div class='tl-right'>" + Date(millis(r.Node("time").Int64(0))) +
           "<br><span style='color:#999'>" + label +
           "</span></div><div class='tl-mid'><div class='" + circle + "'></div></div>\n";
    out += "<div class='tl-right'><h3><a href='/" + std::string(page) + "/" +
           qarn::EscapeXML(idOf(r)) + "'>" + qarn::EscapeXML(titleOf(r)) + "</a></h3></div>\n";
  }
}

}  // namespace

Graph FA::Components(const std::string& id, int64_t depth, Graph c) const {
  // Every method below gets the store through Held from c. A holder with no divore::Db gives the
  // method's fixed empty result.
  auto store = Held<divore::Db>(c);
  return store ? components(*store, id, depth) : Graph{};
}

Graph FA::Actions(const std::string& id, int64_t depth, Graph c) const {
  auto store = Held<divore::Db>(c);
  if (!store) return {};
  Db db{*store};
  // Both components and types are followed, unlike the actionList walk that checklist runs.
  actionList(db, id, depth, true, true);
  return db.result;
}

Graph FA::Events(const std::string& id, Graph c) const {
  auto store = Held<divore::Db>(c);
  if (!store) return {};
  Db db{*store};
  return events(db, id);
}

qarn::Table FA::EventsTable(const std::string& id, Graph c) const {
  // The heading rows come back even when Events finds nothing. The item's title appears only on
  // its first event row.
  qarn::Table t = headingRows();
  Graph tree = Events(id, c);
  for (const Graph& entry : tree.Out()) {
    bool first = true;
    for (const Graph& e : entry.Node("EVENTS").Out()) {
      t.rows.push_back({first ? "--" + entry.Node("x1").String() : "", "__" + titleOf(e), "__", "__"});
      first = false;
      for (const Graph& a : e.Node("ACTIONS").Out()) t.rows.push_back({"", "__", "__" + titleOf(a), "__"});
      for (const Graph& r : e.Node("CAUSES").Out()) t.rows.push_back({"", "__ <- " + titleOf(r), "__", "__"});
      for (const Graph& r : e.Node("EFFECTS").Out()) t.rows.push_back({"", "__ -> " + titleOf(r), "__", "__"});
    }
  }
  return t;
}

Graph FA::Check(const std::string& id, int64_t, Graph c) const {
  auto store = Held<divore::Db>(c);
  return store ? checklist(*store, id, false) : Graph{};
}

Graph FA::CheckOutputs(const std::string& id, int64_t, Graph c) const {
  auto store = Held<divore::Db>(c);
  return store ? checklist(*store, id, true) : Graph{};
}

std::string FA::CheckCSV(const std::string& id, int64_t depth, Graph c) const {
  Graph list = Check(id, depth, c);
  // An empty list returns a fixed message text in place of any CSV.
  if (list.Len() <= 0) return "emtpy list";
  std::string out = "Action,State,Origin\n";
  // Titles are quoted fields (quotes doubled) that start no formula in a spreadsheet.
  auto quoted = [&](const std::string& text) {
    out += '"';
    for (char ch : strings::DefusedCell(text)) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  };
  for (const Graph& e : list.Out()) {
    std::string check = e.Node("check").String();
    quoted(e.Node("x1").String());
    // check 1 and 2 map to two named states. Any other value, including the initial 0, reads as
    // missing task.
    out += check == "1" ? ",done," : check == "2" ? ",pending," : ",missing task,";
    quoted(e.Node("_upperX1").String());
    // The trailing comma leaves an empty fourth field on every row.
    out += ",\n";
  }
  QLOG(out);
  return out;
}

void FA::AddLocalAction(const std::string& refId, const std::string& objId, Graph c) const {
  QLOG("AddLocalAction to", objId);
  if (auto store = Held<divore::Db>(c))
    copyFromType(*store, refId, objId, "*", "created from type action", nullptr, "AddLocalAction");
}

void FA::AddLocalItem(const std::string& refId, const std::string& objId, const std::string& lnk,
                      const std::string& user, Graph c) const {
  QLOG("AddLocalItem to", objId);
  // lnk is the caller's link type from objId to the copy, and user is stored in the copy's u
  // field.
  if (auto store = Held<divore::Db>(c))
    copyFromType(*store, refId, objId, lnk, "created from type", &user, "AddLocalItem");
}

void FA::AddSequence(const std::string& id1, const std::string& id2, Graph c) const {
  auto store = Held<divore::Db>(c);
  if (!store) return;
  // id2 is checked before the delete statement is built, so no value can widen what it deletes.
  // id1 is only stored in the new link and never put in a statement.
  if (!isId(id2)) {
    QLOG("AddSequence: not an id:", qarn::Sprintf("%q", id2));
    return;
  }
  // Every link of this type whose in end is id2 is deleted, then one link is saved with in id1 and
  // out id2.
  for (const Graph& r : select(*store, "select * where y=='≺' && in=='", id2, "'"))
    if (auto e = store->Delete(r)) QLOG("AddSequence", e->text);
  saveNew(*store, link("≺", id1, id2), "AddSequence");
}

std::string FA::Export(Graph c, const std::string& id, const std::string& format) const {
  auto store = Held<divore::Db>(c);
  if (!store) return {};
  // Only the format qarn writes records. json gives a fixed text, and any other format gives
  // nothing.
  if (format == "json") return "id {\n}\n";
  if (format != "qarn") return {};
  std::string out = "# ID " + id + "\n";
  // One line of Show form per connected record that still exists, after a header line that names
  // id.
  for (const std::string& x : connected(*store, id))
    if (Graph r = store->GetId(x)) out += r.Show() + "\n";
  return out;
}

bool FA::CopyTree(Graph c, const std::string& src, const std::string& dest) const {
  auto store = Held<divore::Db>(c);
  if (!store) return false;
  struct Step {
    std::string source, dest;
    int level;
  };
  std::unordered_set<std::string> copied;
  // Copies src and, depth first, every record whose in is a record just copied. Each copy's in is
  // pointed at the copy of its parent.
  std::vector<Step> steps{{src, dest, 1}};
  while (!steps.empty()) {
    Step s = std::move(steps.back());
    steps.pop_back();
    // Each record once: a cycle of in links, or a copy below its own source, ends.
    if (!copied.insert(s.source).second || s.level > qarn::kMaxDepth) continue;
    Graph r = store->GetId(s.source);
    if (!r) continue;
    r.Delete("id");
    // Only a record that already has an in end gets the new parent. A record without one keeps
    // that absence.
    if (r.Node("in")) r.NodeSet("in", s.dest);
    if (std::string o = r.Node("out").String(); !o.empty()) {
      // The out end gets its own new copy each time it is met, so two records sharing an out end
      // get two copies of it.
      if (Graph target = store->GetId(o)) {
        target.Delete("id");
        if (std::string copy = saveNew(*store, target, "CopyTree"); !copy.empty()) r.NodeSet("out", copy);
      }
    }
    std::string n = saveNew(*store, r, "CopyTree");
    if (n.empty()) continue;
    // Only the top copy is linked back, with in as the copy and out as src, marked tree copy.
    if (s.level == 1) {
      Graph l = link("⊃", n, s.source);
      l.NodeSet("version", "tree copy");
      saveNew(*store, l, "CopyTree");
    }
    // Children are looked up under the original source, and each gets the new copy n as its in.
    std::vector<Graph> below = select(*store, "select * where in=='", s.source, "'");
    for (auto it = below.rbegin(); it != below.rend(); ++it) steps.push_back({idOf(*it), n, s.level + 1});
  }
  return true;
}

Graph FA::LinksOut(Graph c, const std::string& typ, const std::string& id) const {
  auto store = Held<divore::Db>(c);
  return store ? typedLinks(*store, "links.out", "in", typ, id) : Graph{};
}

Graph FA::LinksIn(Graph c, const std::string& typ, const std::string& id) const {
  auto store = Held<divore::Db>(c);
  return store ? typedLinks(*store, "links.in", "out", typ, id) : Graph{};
}

std::string FA::ElementTree(Graph c, const std::string& id) const {
  auto store = Held<divore::Db>(c);
  std::string out;
  if (store) elementTree(*store, id, out);
  return out;
}

Graph FA::DbList(Graph holder) const {
  // Reads the store file record by record itself rather than through the store. So deleted records
  // are listed too, with x1 set to _DELETED.
  auto store = Held<divore::Db>(holder);
  if (!store) return {};
  QLOG("DbList:", store->File());
  // Read only: listing never creates or changes the file.
  int fd = ::open(store->File().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", store->File().c_str(), std::strerror(errno));
    return {};
  }
  ::close(fd);
  std::string bytes;
  if (!qarn::ReadFile(store->File(), &bytes)) {
    std::fprintf(stderr, "read %s: %s\n", store->File().c_str(), std::strerror(errno));
    return {};
  }
  Graph list = Graph::New("_");
  qarn::BufferedReader reader{std::string_view(bytes)};
  qarn::binParser parser(reader);
  // The loop stops at the end of the bytes or at the first record that does not parse cleanly to
  // its end. Records parsed before it are still returned.
  while (parser.n() < static_cast<int64_t>(bytes.size())) {
    int64_t at = parser.n();
    Graph r = parser.parse();
    if (!r || !parser.ended()) {
      std::fprintf(stderr, "%s\n",
                   qarn::Sprintf("log %v: no readable record at offset %v", store->File(), at).c_str());
      break;
    }
    Graph item = list.Add("-");
    // Only these seven fields are copied into each item, each one only when present.
    for (const char* f : {"id", "in", "out", "uid", "y", "y2", "x1"})
      if (Graph n = r.Node(f)) item.Add(n);
    if (r.Node("_DELETED")) item.NodeSet("x1", "_DELETED");
  }
  return list;
}

std::string FA::DocCompare(const std::string& idref, const std::string& id, Graph c) const {
  auto store = Held<divore::Db>(c);
  // Failures come back as message texts rather than an empty result, with the ids escaped.
  if (!store) return "database not given (programmer's error)";
  Graph rec = store->GetId(id);
  if (!rec) return "[error] id not found " + qarn::EscapeXML(id);
  Graph ref = store->GetId(idref);
  if (!ref) return "[error] id not found " + qarn::EscapeXML(idref);
  document::Document d = document::New(rec.Node("doc").String());
  document::Document r = document::New(ref.Node("doc").String());
  // ok means CompareStructure found the doc fields of both records to match. Otherwise its message
  // is returned.
  auto [ok, message] = document::CompareStructure(d, r);
  return ok ? "ok" : message;
}

std::string FA::FTree(const std::string& id, const std::string&, Graph c, bool embed, int64_t depth) const {
  auto store = Held<divore::Db>(c);
  return store ? faultTree(*store, id, embed, depth) : std::string();
}

std::string FA::TimelineGap(Graph c, int64_t id) const {
  auto store = Held<divore::Db>(c);
  if (!store) return {};
  // The id goes into the statements unquoted, as its decimal text. A negative id keeps its minus
  // sign, which isId allows.
  std::string x = std::to_string(id);
  std::vector<Graph> issues = select(*store, "select * where y=='e' && y2=='issue' && in==", x, "");
  std::vector<Graph> actions = select(*store, "select * where y=='a' && in==", x, "");
  // Markup comes back only when the item has both issues and actions. Either list empty gives
  // nothing.
  if (issues.empty() || actions.empty()) return {};
  std::string out;
  timelineEntries(issues, "Issue", "tl-circle", "event", out);
  timelineEntries(actions, "Action", "tl-circle-a", "action", out);
  return out;
}

namespace internal {

std::vector<qarn::Method> olderStoreMethods() {
  // These are the names templates call. kNotFromDocuments is set on exactly the four methods here
  // that save or delete records, and kMarkup on the three whose result is markup.
  return {
      qarn::Bind<&FA::Components>("Components"),
      qarn::Bind<&FA::Actions>("Actions"),
      qarn::Bind<&FA::Events>("Events"),
      qarn::Bind<&FA::EventsTable>("EventsTable"),
      qarn::Bind<&FA::Check>("Check"),
      qarn::Bind<&FA::CheckOutputs>("CheckOutputs"),
      qarn::Bind<&FA::CheckCSV>("CheckCSV"),
      qarn::Bind<&FA::AddLocalAction>("AddLocalAction", qarn::kNotFromDocuments),
      qarn::Bind<&FA::AddLocalItem>("AddLocalItem", qarn::kNotFromDocuments),
      qarn::Bind<&FA::AddSequence>("AddSequence", qarn::kNotFromDocuments),
      qarn::Bind<&FA::Export>("Export"),
      qarn::Bind<&FA::CopyTree>("CopyTree", qarn::kNotFromDocuments),
      qarn::Bind<&FA::LinksOut>("LinksOut"),
      qarn::Bind<&FA::LinksIn>("LinksIn"),
      qarn::Bind<&FA::ElementTree>("ElementTree", qarn::kMarkup),
      qarn::Bind<&FA::DbList>("DbList"),
      qarn::Bind<&FA::DocCompare>("DocCompare"),
      qarn::Bind<&FA::FTree>("FTree", qarn::kMarkup),
      qarn::Bind<&FA::TimelineGap>("TimelineGap", qarn::kMarkup),
  };
}

}  // namespace internal
}  // namespace vantor::fa
