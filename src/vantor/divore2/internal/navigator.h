// Walks over the relations of the store, shared by the navigation, the checklists and the
// other views built on them.
//
// A Navigator lives for one call of the store on one connection and reads each neighbour
// list (node, relation, direction) and each record at most once: walks that meet a node
// again (checklists, type tests, shared components) read it from memory, where it is kept
// as its stored text. Every record handed out is parsed anew, so callers may attach
// display fields freely (after shareEqualFields they replace fields, never change one).
// prefetch reads the neighbours of many nodes in one statement; walks call it for the
// siblings they are about to enter, which keeps a tree walk at about one statement per
// node with children instead of one per node.
//
// Walks end on cycles: a node already on the current path is not followed again, and no
// walk goes deeper than qarn::kMaxDepth. A node shared by several parents (a part used in
// two assemblies) is listed under each of them but its own subtree is walked once per
// walk; later occurrences are marked (kRepeated in lists, kRepeatedMark in drawn trees).
// Without the bound, 33 nodes with 64 links gave a list of 131,070 entries.
//
// Not thread-safe: one Navigator per call.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qarn/graph.h"
#include "vantor/divore2/internal/sqlite.h"
#include "vantor/divore2/internal/text_hash.h"

namespace divore2::internal {

enum class Dir : char { kDown = 'd', kUp = 'u' };

// The display field of a list entry whose subtree is listed where the walk first reached
// the node.
inline constexpr std::string_view kRepeated = "_repeated";
// What a drawn tree adds to the name of such a node.
inline constexpr std::string_view kRepeatedMark = " (see above)";

// Relation symbols of link records.
inline constexpr std::string_view kComponent = "∋";
inline constexpr std::string_view kAction = "*";
inline constexpr std::string_view kEvent = "[";
inline constexpr std::string_view kEffect = "→";
inline constexpr std::string_view kOutcome = "⇒";
inline constexpr std::string_view kTypeOf = "⊃";
inline constexpr std::string_view kPlain = "-";

// The statement of a one-step walk: the rows related to `ids` ids by one of `rels`
// relations (bound first, then the ids; without a relation the ids from ?1 on), with the
// node kind bound last when `byKind`. Columns: the id of the node walked from, the node's
// id, the link's id (empty without a relation), the node's title, the record's text (null
// without a stored revision), and with several relations the link's relation. `order` is
// a column of current or empty; links of equal order (all, without one) come in the order
// of their saving. With `unsorted` and a relation the rows come in no set order, with the
// link's rowid in the last column: the caller orders them. Exposed for the query-plan test.
std::string relatedStatement(Dir dir, size_t rels, bool byKind, std::string_view order,
                             size_t ids, bool unsorted = false);
// The links alone of such a step by `rels` (> 0) relations: the id of the node walked
// from, the node's id, the link's id, with several relations the link's relation, and the
// link's rowid; in no set order.
std::string linksStatement(Dir dir, size_t rels, size_t ids);
// The rows of current of `ids` ids: id, title and uid.
std::string rowsStatement(size_t ids);
// The stored texts of `ids` revisions: uid and text.
std::string textsStatement(size_t ids);
// The same step from one id over the indexes alone (navigation.cpp): the record's uid in
// place of its text, which the caller takes from the store's texts of revisions.
std::string stepStatement(Dir dir, size_t rels, bool byKind, std::string_view order);
// The links alone of such a step over `rels` (one or more): the node at their other end,
// their id, row number and relation; in no order.
std::string linkStatement(Dir dir, size_t rels);
// The column of current that `order` names, in statement form ("c1.x1", "c1.\"in\""), or
// empty when it names none.
std::string orderColumn(std::string_view order);

class Navigator {
 public:
  explicit Navigator(Connection& c) : c_(c) {}
  Navigator(const Navigator&) = delete;
  Navigator& operator=(const Navigator&) = delete;

  // ---- one step, ordered by title; with a relation the records carry _linkId, without
  // one the rows are those whose own in (down) or out (up) names the node
  std::vector<qarn::Graph> related(Dir dir, std::string_view id, std::string_view rel);
  std::vector<qarn::Graph> down(std::string_view id, std::string_view rel) {
    return related(Dir::kDown, id, rel);
  }
  std::vector<qarn::Graph> up(std::string_view id, std::string_view rel) {
    return related(Dir::kUp, id, rel);
  }
  // related() one neighbour at a time, for walks that hand out only some: the count, the
  // id of the i-th when it has a record (else empty), and its record as related() gives it.
  size_t relatedCount(Dir dir, std::string_view id, std::string_view rel);
  std::string_view relatedRecordId(Dir dir, std::string_view id, std::string_view rel, size_t i);
  qarn::Graph relatedRecord(Dir dir, std::string_view id, std::string_view rel, size_t i);
  // The call's numbers of the neighbours that have a record, in the order of related(), for
  // walks that keep what they take of each node by its number: a number is the node's for
  // the whole call.
  std::vector<uint32_t> relatedNodes(Dir dir, std::string_view id, std::string_view rel);
  // The record of a node by its number, as record() gives it.
  qarn::Graph nodeRecord(uint32_t node);
  // By number, for walks over whole subtrees that mark what they met by number rather
  // than in sets of ids: the number of an id (made on first use) and the id of a number;
  // the neighbours as relatedIds (all) or recordIds (recordsOnly) list them; and prefetch,
  // which passes over nodes whose lists were read before without looking their ids up.
  uint32_t number(std::string_view id) { return nodeNumber(id); }
  const std::string& id(uint32_t node) const { return nodes_[node].id; }
  std::vector<uint32_t> relatedNodes(Dir dir, uint32_t node, std::string_view rel,
                                     bool recordsOnly);
  void prefetch(Dir dir, std::initializer_list<std::string_view> rels,
                const std::vector<uint32_t>& nodes);
  // From now on the large reads of prefetch leave the records' texts for one read of all of
  // them by readDeferredTexts, in the order of their index: a walk that prefetches level by
  // level read the texts of each level across the whole table of texts, and at 10,000 items
  // the file is larger than the part of its map held at once, so each level read it from
  // the kernel's cache again. Records asked for meanwhile (and whether a neighbour has one)
  // read the texts left so far first; relatedNodes with recordsOnly counts a neighbour whose
  // text is still to be read as one with a record.
  void deferTexts() { deferTexts_ = true; }
  void readDeferredTexts();
  // The effects of a node, then its events.
  std::vector<qarn::Graph> events(std::string_view id);
  // The nodes below `ids` by "∋", level by level, each once (the ids included), with
  // their components read on the way; `levels` > 0 goes that many levels below the ids.
  std::vector<std::string> subtree(const std::vector<std::string>& ids, int levels = 0);
  // The ids of the neighbours, without records.
  std::vector<std::string> relatedIds(Dir dir, std::string_view id, std::string_view rel);
  // The ids of the neighbours that have a record, as idOf gives them for related() (a
  // save writes the record's id and its row's from one value), without parsing any.
  std::vector<std::string> recordIds(Dir dir, std::string_view id, std::string_view rel);
  // Reads the neighbours of every id not read yet in as few statements as possible; with
  // several relations one statement reads them all.
  void prefetch(Dir dir, std::string_view rel, const std::vector<std::string>& ids);
  void prefetch(Dir dir, std::initializer_list<std::string_view> rels,
                const std::vector<std::string>& ids);
  void prefetch(Dir dir, std::initializer_list<std::string_view> rels,
                std::span<const qarn::Graph> records);
  void prefetch(Dir dir, std::string_view rel, std::span<const qarn::Graph> records);

  // The live record of a node as GetId reads it (fresh), or null.
  qarn::Graph record(std::string_view id);
  // The same record parsed once for the whole call and shared by every caller, or null:
  // for walks that only read records (typeInfo may attach _types to it).
  qarn::Graph sharedRecord(std::string_view id);
  // The neighbours' shared records, in the order of related(); rows without a record are
  // left out.
  std::vector<qarn::Graph> sharedRelated(Dir dir, std::string_view id, std::string_view rel);
  std::string title(std::string_view id);

  // ---- types
  // The item's _types list (its direct types), attached on first use.
  qarn::Graph addTypes(const qarn::Graph& item);
  // From now on the entries of the _types lists addTypes attaches share the fields of
  // their type's record, read-only, each with a _linkId of its own: for a result that
  // lists a few types under thousands of nodes (the worksheet).
  void shareTypeRecords() { shareTypes_ = true; }
  // From now on the records handed out (record, related and what is built on them) share
  // each short field with the records of the call that hold the same one (tags: their
  // values), and addTypes attaches one empty list to all without types: callers add
  // fields and replace them (setOwnField, ownField), never change one in place. For a
  // result of thousands of records that differ in a few fields (the worksheet).
  // shareEqualFields(false) hands out records of their own again, for a later view of the
  // call that changes fields in place.
  void shareEqualFields(bool share = true) { shareFields_ = share; }
  // From now on a read of a node's neighbours in `dir` by one of `rels` reads them by all of
  // `rels`: for views of one call that walk those relations of the same nodes one after the
  // other (the dashboard), one look-up of a node and one pass over its links instead of one
  // for each view.
  void readTogether(Dir dir, std::initializer_list<std::string_view> rels);
  // Every type reached upwards, depth first.
  qarn::Graph getTypes(std::string_view id);
  // What the type tests read of a record, once per node: its id and direct types. The
  // handle keeps the node alive, so its address is not reused within the call.
  struct TypeInfo {
    qarn::Graph node;
    std::string id;
    std::vector<std::string> types;
  };
  const TypeInfo& typeInfo(const qarn::Graph& g);
  bool isInstanceOf(const qarn::Graph& i, const qarn::Graph& t);
  bool implements(const qarn::Graph& i, const qarn::Graph& t);
  std::vector<qarn::Graph> instancesInList(std::string_view typeId, const qarn::Graph& list);
  std::vector<qarn::Graph> instancesAndSiblings(const qarn::Graph& upper, const qarn::Graph& list);

  // ---- collecting walks into a list the caller owns
  // The actions of id, each with _upperId and _upperX1 (fields the actions of one node
  // share, read-only), into list or (root) as its ACTIONS.
  void addActions(std::string_view id, const qarn::Graph& list, bool root, bool withTypes);
  void addAllActions(std::string_view id, const qarn::Graph& list);
  void addOutcomes(std::string_view id, const qarn::Graph& list);
  qarn::Graph actionList(std::string_view id, bool comps);
  qarn::Graph eventList(std::string_view id);
  qarn::Graph recurseDown(std::string_view id, std::string_view rel, int depth);

 private:
  struct Record {
    std::string data;  // Qarn text
    std::string x1;
    bool found = false;
    bool read = false;   // found tells whether the node has a record
    bool pending = false;  // its text is to be read by the fetch under way
    qarn::Graph parsed;  // for shareTypes_, parsed on first use
    qarn::Graph shared;  // sharedRecord, parsed on first use
  };
  // Every node the call meets, once: its id, record and neighbour lists. Lists refer to
  // nodes by their number, so a neighbour costs a few bytes however often it is listed.
  // A list is found from its node (a chain of the few lists it has), not in a map of every
  // list: a checklist of 10,000 items reads 800,000 lists, most of them empty, and an empty
  // list costs a bit of `read` only.
  static constexpr uint32_t kNoList = UINT32_MAX;
  // What a fetch read of a node's row of current: whether there is one, its title (for the
  // order of lists) and whether it names a revision.
  enum class RowState : uint8_t { kUnknown, kNone, kPresent };
  struct Node {
    std::string id;
    Record record;
    uint64_t read = 0;         // by slot: the list was read
    uint32_t lists = kNoList;  // the first of its lists with rows, in lists_
    RowState row = RowState::kUnknown;
    bool wanted = false;    // among the rows the fetch under way reads
    bool noUid = false;     // the row's uid is null
    uint8_t titleKind = 0;  // titleClass of the row's title
    uint32_t titleLen = 0;
    size_t titleAt = 0;  // a text title, in titles_
    double titleNumber = 0;
  };
  struct Linked {
    uint32_t node;     // in nodes_
    uint32_t linkLen;  // the link's id, in linkIds_
    size_t linkAt;
    bool found;  // the node has a stored record, then in its Node
  };
  struct List {
    std::vector<Linked> links;
    uint32_t next;  // the node's next list, in lists_
    uint32_t slot;
  };

  // The number of the node, made on first use.
  uint32_t nodeNumber(std::string_view id);
  // The slot of a node's list: direction and relation (numbered in rels_). A call that
  // walks more than kSlots / 2 relations keeps the others' lists in overflow_.
  static constexpr size_t kSlots = 64;
  size_t slot(Dir dir, std::string_view rel);
  bool wasRead(uint32_t node, size_t slot) const;
  void markRead(uint32_t node, size_t slot);
  // The list of the node's slot, made empty on first use.
  std::vector<Linked>& fill(uint32_t node, size_t slot);
  // The list of a slot read before.
  const std::vector<Linked>& links(uint32_t node, size_t slot) const;
  std::string_view linkId(const Linked& l) const { return {linkIds_.data() + l.linkAt, l.linkLen}; }
  // The relations a read of `asked` reads (readTogether).
  std::vector<std::string_view> widened(Dir dir, const std::vector<std::string_view>& asked) const;
  // The records a fetch reads after its rows: by node, uid and title (in texts).
  struct Deferred {
    struct Entry {
      uint32_t node;
      uint32_t uidLen, x1Len;
      bool titled;  // the title is the node's text title, in titles_
      size_t at;    // the uid, then the title, in texts
    };
    std::vector<Entry> records;
    std::string texts;
    void add(uint32_t node, std::string_view uid, std::string_view x1, bool titled);
  };
  struct ByUid;  // orders Deferred entries
  // The rows of current of the nodes (each wanted), in the order of their ids; a record
  // whose text is not held joins `later`.
  void readRows(std::vector<uint32_t>& nodes, Deferred& later);
  // Reads the texts of the Deferred records in the order of their uids.
  void readTexts(Deferred& later);
  // fetch of several ids by relations: the links first, then the rows of the nodes they
  // reach that were not read before, then the texts of the records, each in the order of
  // its index.
  void fetchApart(Dir dir, const std::vector<std::string_view>& rels,
                  const std::vector<size_t>& slots, const std::vector<uint32_t>& nodes);
  // A list a batch of fetch fills (only those made there, as one of them may have been read
  // before); a batch's lists are sorted by id and relation, so a row finds its list without
  // a look-up in the large cache.
  struct Filling {
    std::string_view id;
    size_t rel;
    uint32_t node;
    size_t slot;
    std::vector<Linked>* list;  // once it has a row
    bool operator<(const Filling& o) const { return id < o.id || (id == o.id && rel < o.rel); }
  };
  // The next batch from nodes[next]: the ids of the nodes whose lists of `slots` (by
  // relation) were not read, marked read now, into `batch`, their lists appended to
  // `filling`, sorted. Gives the index after the batch.
  size_t takeBatch(const std::vector<uint32_t>& nodes, size_t next,
                   const std::vector<size_t>& slots, std::vector<Filling>& filling,
                   std::vector<std::string_view>& batch);
  // The list in [first, last) of the row's node walked from (column 0) and relation (the
  // column relColumn, or the one relation when negative); last when none.
  std::vector<Filling>::iterator filled(std::vector<Filling>::iterator first,
                                        std::vector<Filling>::iterator last,
                                        const std::vector<std::string_view>& rels,
                                        const Stmt& st, int relColumn);
  // Reads the neighbours of the nodes by each relation into the lists not cached yet. By
  // number: the walks that prefetch hold their nodes' numbers, and a look-up of each id
  // again is a read of the large table of numbers and of the id, far from the caches.
  void fetch(Dir dir, const std::vector<std::string_view>& rels,
             const std::vector<uint32_t>& nodes);
  const std::vector<Linked>& cached(Dir dir, std::string_view id, std::string_view rel);
  const Record& cachedRecord(std::string_view id);
  // Reads the texts deferTexts left so far.
  void settle();
  // The text of a node's record. Texts stay to the end of the call: freed one by one as
  // their records were handed out, they left holes that the result's nodes filled, spread
  // over the heap, and walking and freeing the result at 10,000 items took a third longer.
  std::string_view text(Node& node);
  // The records of the rows, with their _linkId when withLink; parsed anew, or with
  // `share` built on one parse per node.
  std::vector<qarn::Graph> records(const std::vector<Linked>& links, bool withLink, bool share);
  // A parsed record as it is handed out, withLink with the _linkId when it has none: with
  // shareFields_ a copy whose short fields are the shared ones.
  qarn::Graph handedOut(const qarn::Graph& parsed, bool withLink, std::string_view linkId);
  // The shared field equal to a field of a name and a short value, or null.
  qarn::Graph sharedField(const qarn::Graph& field);
  // A tags field of plain values as a list of the record's own of the shared values, or
  // null.
  qarn::Graph ownTags(const qarn::Graph& field);

  Connection& c_;
  std::deque<Node> nodes_;  // stable: numbers_ points at the ids
  // The numbers of the ids, open addressing over their hashes: a look-up reads one slot and
  // the id it points at, not a chain of entries spread over the heap (a fault tree of
  // 10,000 items looks up 300,000 ids among 50,000, most of them far from the caches).
  struct Number {
    const char* id = nullptr;  // nullptr: a free slot
    uint64_t hash = 0;
    uint32_t size = 0;
    uint32_t node = 0;
  };
  std::vector<Number> numbers_;  // a power of two, at most half of it used
  std::vector<std::string> rels_;
  std::string linkIds_;
  std::string titles_;  // the text titles of rows
  std::deque<List> lists_;
  std::unordered_map<uint64_t, std::vector<Linked>> overflow_;  // by node << 32 | slot
  // typeInfo's entries by the node's address, open addressing as numbers_: the checklists
  // look up some 70,000 nodes at 10,000 items, each once for every list it is merged into.
  struct TypeSlot {
    const void* key = nullptr;
    uint32_t info = 0;  // in typeInfos_
    bool used = false;
  };
  static size_t typeSlot(const void* key, size_t slots) {
    return (reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15u >> 32 & (slots - 1);
  }
  std::vector<TypeSlot> typeSlots_;  // a power of two, at most half of it used
  std::deque<TypeInfo> typeInfos_;
  bool shareTypes_ = false;
  bool shareFields_ = false;
  bool deferTexts_ = false;
  Deferred deferred_;  // the texts deferTexts leaves
  std::vector<std::string> together_[2];  // by direction: kDown, kUp
  // The shared fields of each name by value, and how often the name was looked up and
  // missed: names whose values rarely repeat (numbers, times) stop adding fields. A map of
  // each name: the many values of one (times) do not spread the look-ups of all the others
  // over a large table.
  struct FieldName {
    std::string name;
    uint32_t seen = 0, missed = 0;
    std::unordered_map<std::string, qarn::Graph, TextHash, std::equal_to<>> values;
  };
  std::vector<FieldName> fieldNames_;
  std::unordered_map<std::string, qarn::Graph> tags_;  // the values of tags, by text
  qarn::Graph noTypes_;  // the empty _types list
};

// Marks by a Navigator's node numbers, for walks over whole subtrees: a subtree of 10,000
// items meets some 70,000 nodes, and a set of their ids cost a copy and a look-up of each.
class NodeMarks {
 public:
  // False when n was marked before.
  bool mark(uint32_t n) {
    if (n >= marked_.size()) marked_.resize(n + 1 + n / 2);
    if (marked_[n]) return false;
    marked_[n] = true;
    return true;
  }
  bool marked(uint32_t n) const { return n < marked_.size() && marked_[n]; }

 private:
  std::vector<bool> marked_;
};

// NodeSet for records whose fields may be shared: an existing field of the name is
// replaced by a new one in its place, else a new one is appended.
void setOwnField(const qarn::Graph& record, std::string_view name, qarn::Value v);
// The record's field of the name, for changing in place: a shared one is first replaced
// by a copy of its own (with the same children); a missing one is added, as NodeOrNew.
qarn::Graph ownField(const qarn::Graph& record, std::string_view name);

// A node of the id and direct types implements the one of typeId and typeTypes: it is
// that node, one of its types is, or each of its types is one of the other's (what
// Navigator::implements tests on two records).
bool implementsType(std::string_view id, const std::vector<std::string>& types,
                    std::string_view typeId, const std::vector<std::string>& typeTypes);
// A _types list holds the type typeId.
bool hasType(const qarn::Graph& types, std::string_view typeId);
// One of the values directly under the record's tags is "off": the link to it is switched
// off.
bool itemOff(const qarn::Graph& record);
std::string idOf(const qarn::Graph& record);
// The text of a node's value without a copy when it is text; else its text form in `buf`.
std::string_view textOf(const qarn::Graph& node, std::string& buf);

// Depth-first walk from `start`. below(id, level) gives the items under a node (level 0
// for those under `start`); reach(item, upperId, level) handles each item in order and
// gives the id of the node to go below next, or empty to go no further. A node already on
// the current path is reached but not gone below (a cycle ends there), nor is one at
// kMaxDepth. A node whose items were walked before (a node shared by several parents) is
// reached again but not gone below again: again(item) marks it. So a walk handles each
// link at most once, however the nodes are shared.
template <class Below, class Reach, class Again>
void walkTree(const std::string& start, Below&& below, Reach&& reach, Again&& again) {
  using Items = decltype(below(start, 0));
  struct Frame {
    std::string id;
    Items items;
    size_t i = 0;
  };
  std::unordered_set<std::string> onPath{start}, walked{start};
  std::vector<Frame> stack;
  stack.push_back({start, below(start, 0), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i == f.items.size()) {
      onPath.erase(f.id);
      stack.pop_back();
      continue;
    }
    const int level = static_cast<int>(stack.size()) - 1;
    auto& item = f.items[f.i++];
    std::string id = reach(item, f.id, level);
    if (id.empty() || onPath.count(id) || stack.size() >= static_cast<size_t>(qarn::kMaxDepth))
      continue;
    if (!walked.insert(id).second) {
      again(item);
      continue;
    }
    onPath.insert(id);
    Items next = below(id, level + 1);
    stack.push_back({std::move(id), std::move(next), 0});
  }
}

template <class Below, class Reach>
void walkTree(const std::string& start, Below&& below, Reach&& reach) {
  walkTree(start, below, reach, [](const auto&) {});
}

// Pre-order walk from `start`: enter(id) handles a node and returns the nodes to walk next,
// in order; each node is entered once.
template <class Enter>
void walkPaths(const std::string& start, Enter&& enter) {
  walkTree(
      start, [&](const std::string& id, int) { return enter(id); },
      [](const std::string& id, const std::string&, int) { return id; });
}

}  // namespace divore2::internal
