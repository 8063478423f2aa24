// Walks over the relations of the store: the cached one-step reads and the walks built on
// them (types, collecting walks, tree walk, action and event lists).
#include "vantor/divore2/internal/navigator.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "qarn/logging.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/risk/risk.h"

namespace divore2::internal {

using qarn::Graph;

namespace {

// Sizes of the id lists of prefetch statements: a short list is padded to the next size,
// so a handful of statement texts serve every batch.
constexpr size_t kBatchSizes[] = {1, 8, 32, 128, 512};
// The largest batch, equal to the last size in kBatchSizes; takeBatch, readRows and readTexts
// never put more ids than this into one statement.
constexpr size_t kMaxBatch = 512;

// The size of the id list of a statement for n ids.
size_t batchSize(size_t n) {
  // Returns the first size that holds n: 1 gives 1, 2 gives 8, 9 gives 32, 200 gives 512, and 0
  // gives 1. A count above 512 also gives 512, so callers cap their batches at kMaxBatch first.
  for (size_t b : kBatchSizes)
    if (b >= n) return b;
  return kMaxBatch;
}

// Sets or replaces the named field through NodeSet; the walks use it to attach fields such as
// _upperId and _indent to the records they list.
void setField(const Graph& record, std::string_view name, qarn::Value v) {
  record.NodeSet(name, std::move(v));
}

// The rank of a value's type in SQLite's order: null, numbers, text, blobs.
int titleClass(int type) {
  // Integers and floats share class 1, so 2 and 2.5 compare by value whatever their storage type;
  // any type other than null, number or text ranks as a blob.
  switch (type) {
    case SQLITE_NULL: return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return 1;
    case SQLITE_TEXT: return 2;
    default: return 3;
  }
}

// A row's place in "order by c1.x1, l.rowid": its title's class, its number or its bytes
// (SQLite's binary collation), then the link's row.
struct TitleOrder {
  int kind;
  double number;
  std::string_view text;
  int64_t rowid;
  // The class decides first, so a null title (0) comes before 7 (1), which comes before "a" (2).
  // Numbers compare as doubles. Text and blobs compare through string_view::compare, which for
  // char compares bytes as unsigned, like memcmp. Nulls and equal titles fall through to the
  // link's rowid, so rows with the same title keep the order in which their links were saved.
  bool operator<(const TitleOrder& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (kind == 1 && number != o.number) return number < o.number;
    if (kind > 1)
      if (const int c = text.compare(o.text); c != 0) return c < 0;
    return rowid < o.rowid;
  }
};

// Sorts rows by the list they fill, each list's rows in the statement's order; `order`
// gives a row's TitleOrder.
template <class Row, class Order>
void sortInLists(std::vector<Row>& rows, Order order) {
  // std::sort is not stable, so the comparator orders every pair itself: first by the index of the
  // Filling the row belongs to, then by the full TitleOrder, rowid included.
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (a.list != b.list) return a.list < b.list;
    return order(a) < order(b);
  });
}

// Empty ids are kept in place; the prefetch overloads drop them before any statement is built.
std::vector<std::string> idsOf(std::span<const Graph> records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const Graph& r : records) ids.push_back(idOf(r));
  return ids;
}

}  // namespace

// Maps a requested sort key to a column of c1, or to "" when it is none of the eight listed names.
// Each byte is ORed with 0x20, which lowers ASCII capitals, so "X1" and "Uid" match while "x2"
// does not. "in" comes back quoted because it is an SQL keyword.
std::string orderColumn(std::string_view order) {
  static constexpr std::string_view kColumns[] = {"id", "uid", "y",  "tags",
                                                  "x0", "x1",  "in", "out"};
  for (std::string_view col : kColumns) {
    if (order.size() != col.size()) continue;
    bool same = true;
    for (size_t i = 0; i < col.size() && same; ++i) same = (order[i] | 0x20) == col[i];
    if (same) return col == "in" ? "c1.\"in\"" : "c1." + std::string(col);
  }
  return "";
}

// With rels > 0, selects the current rows that link from the ids over the named relations, joined
// to the neighbour's row and its log text. With rels == 0, selects the rows whose own in or out
// column holds an id. Columns: from id, neighbour id, link id (''), title, text, then l.y when
// rels > 1 and l.rowid when unsorted. Parameters run relations, ids, then kind; rels 2, ids 3 and
// byKind give ?1-?2, ?3-?5 and ?6.
std::string relatedStatement(Dir dir, size_t rels, bool byKind, std::string_view order,
                             size_t ids, bool unsorted) {
  const bool down = dir == Dir::kDown;
  std::string s;
  int next = 1;
  std::string from;
  if (rels > 0) {
    from = down ? "l.\"in\"" : "l.out";
    // Without statistics the planner looks the neighbour up by its primary key and reads
    // its table row; current_id holds all the step reads of it.
    s = "select " + from + ", c1.id, l.id, c1.x1, log.data" + (rels > 1 ? ", l.y" : "") +
        (unsorted ? ", l.rowid" : "") +
        " from current l join current c1 indexed by current_id on c1.id = " +
        (down ? "l.out" : "l.\"in\"") +
        " left join log on log.uid = c1.uid where ";
    if (rels == 1) {
      // A single relation is bound to ?1, so the ids start at ?2.
      s += "+l.y = ?1 and ";
      next = 2;
    } else {
      s += "+l.y in (";
      // Several relations take ?1..?rels in the order given; fetch binds them in that same order.
      for (size_t i = 0; i < rels; ++i) s += (i ? ", ?" : "?") + std::to_string(next++);
      s += ") and ";
    }
  } else {
    // Without a relation the neighbour's own column names the node, so there is no link row and
    // the link id column is the empty text.
    from = down ? "c1.\"in\"" : "c1.out";
    s = "select " + from +
        ", c1.id, '', c1.x1, log.data from current c1 left join log on log.uid = c1.uid where ";
  }
  // The unary plus keeps the planner off the index on y, which many rows share.
  s += from + " in (";
  // There is one placeholder per id. The caller passes the padded batch size, so short batches
  // reuse the text of a larger statement.
  for (size_t i = 0; i < ids; ++i) {
    if (i) s += ", ";
    s += "?" + std::to_string(next++);
  }
  s += ")";
  // The term of the partial indexes that hold what a step reads of a link; rows of equal
  // order keep the order of saving, as they had when the step read the links' rows.
  if (rels > 0) s += " and " + from + " > ''";
  if (byKind) s += " and +c1.y = ?" + std::to_string(next++);
  if (rels > 0) {
    // Unsorted rows carry l.rowid instead; fetch sorts them itself with TitleOrder, which
    // reproduces "order by c1.x1, l.rowid".
    if (unsorted) return s;
    // l.rowid always ends the order, so links with equal keys come in the order they were saved.
    s += " order by " + (order.empty() ? std::string() : std::string(order) + ", ") + "l.rowid";
  } else if (!order.empty()) {
    // Without relations there is no link row, so only the requested order applies.
    s += " order by " + std::string(order);
  }
  return s;
}

namespace {
// "?from, ?from+1, ..." for n parameters.
std::string placeholders(size_t from, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? ", ?" : "?") + std::to_string(from + i);
  return s;
}
}  // namespace

// Reads only the link rows: from id, the other end, link id, l.y when several relations are asked,
// then l.rowid. fetchApart reads the other ends' rows and texts separately, and its column numbers
// 3 and 4 follow this layout.
std::string linksStatement(Dir dir, size_t rels, size_t ids) {
  const bool down = dir == Dir::kDown;
  const std::string from = down ? "l.\"in\"" : "l.out";
  std::string s = "select " + from + ", " + (down ? "l.out" : "l.\"in\"") + ", l.id" +
                  (rels > 1 ? ", l.y" : "") + ", l.rowid from current l where ";
  // As in relatedStatement: the partial index of the steps, not the one on y.
  s += rels == 1 ? "+l.y = ?1" : "+l.y in (" + placeholders(1, rels) + ")";
  // Relations take ?1..?rels and the ids follow from ?rels+1, as in relatedStatement.
  s += " and " + from + " in (" + placeholders(rels + 1, ids) + ") and " + from + " > ''";
  return s;
}

// Returns columns id, x1 and uid of each current row whose id is listed; readRows reads them in
// this order.
std::string rowsStatement(size_t ids) {
  return "select id, x1, uid from current indexed by current_id where id in (" +
         placeholders(1, ids) + ")";
}

// Returns columns uid and data of each log row whose uid is listed; readTexts matches them back to
// its entries by uid.
std::string textsStatement(size_t ids) {
  return "select uid, data from log where uid in (" + placeholders(1, ids) + ")";
}

std::string idOf(const Graph& record) { return record.Node("id").String(); }

// Returns a view of the node's own text when its value is text. Otherwise the value is converted
// into buf and the view points there, so the view stays valid only until buf is next written.
std::string_view textOf(const Graph& node, std::string& buf) {
  const qarn::Value& v = node.This();
  if (v.isText()) return v.textView();
  buf = qarn::_string(v);
  return buf;
}

// An empty typeId matches nothing. One buffer serves the whole loop because each view is compared
// before the next call can overwrite it.
bool hasType(const Graph& types, std::string_view typeId) {
  if (typeId.empty()) return false;
  std::string buf;
  for (const Graph& t : types.Out())
    if (textOf(t, buf) == typeId) return true;
  return false;
}

namespace {
// The place of the record's field of the name (the one Node finds), or the end.
qarn::ChildList::iterator fieldAt(const Graph& record, std::string_view name) {
  // Node decides which field a name means. The search compares handles by identity, so the
  // position found is exactly that field's even when several children carry the same name.
  qarn::ChildList& out = record.MutableOut();
  Graph f = record.Node(name);
  if (!f) return out.end();
  return std::find_if(out.begin(), out.end(), [&](const Graph& c) { return c.same(f); });
}
}  // namespace

// Puts a new field node in place of the old one rather than changing it, so a field node that
// other records also hold keeps its value. The new field takes the old one's position; with no
// such field it is appended. A null record is left alone.
void setOwnField(const Graph& record, std::string_view name, qarn::Value v) {
  if (!record) return;
  Graph f = Graph::New(qarn::Value(name));
  f.Add(std::move(v));
  auto at = fieldAt(record, name);
  if (at == record.MutableOut().end()) {
    record.MutableOut().push_back(std::move(f));
  } else {
    *at = std::move(f);
  }
}

// Copy on write: when another handle also holds the field's data, the slot gets a fresh node with
// the same value and child list, and that node is returned. A field held only here is returned as
// it is. The children stay shared either way. With no such field, NodeOrNew supplies it.
Graph ownField(const Graph& record, std::string_view name) {
  if (!record) return {};
  auto at = fieldAt(record, name);
  if (at == record.MutableOut().end()) return record.NodeOrNew(name);
  if (at->data().use_count() > 1) {
    Graph own = Graph::New(at->This());
    own.MutableOut() = at->Out();
    *at = own;
  }
  return *at;
}

// True when any entry under the record's tags reads "off"; a record without tags gives false.
bool itemOff(const Graph& record) {
  std::string buf;
  for (const Graph& t : record.Node("tags").Out())
    if (textOf(t, buf) == "off") return true;
  return false;
}

// ---- cached reads

uint32_t Navigator::nodeNumber(std::string_view id) {
  // An open-addressing table with linear probing maps an id to its number, its index in nodes_.
  // Before each look-up the table grows once nodes fill half of it: the first call makes 64 slots,
  // and 32 nodes in 64 slots doubles it to 128. The size stays a power of two, so hash & mask
  // picks a slot, and growing reinserts each entry from its stored hash.
  if (nodes_.size() * 2 >= numbers_.size()) {
    std::vector<Number> grown(std::max<size_t>(64, numbers_.size() * 2));
    const size_t mask = grown.size() - 1;
    for (const Number& e : numbers_) {
      // An empty slot has a null id pointer. A stored entry points at a string's buffer, which is
      // not null even for an empty id.
      if (!e.id) continue;
      size_t i = e.hash & mask;
      while (grown[i].id) i = (i + 1) & mask;
      grown[i] = e;
    }
    numbers_ = std::move(grown);
  }
  const uint64_t hash = std::hash<std::string_view>{}(id);
  const size_t mask = numbers_.size() - 1;
  size_t i = hash & mask;
  for (; numbers_[i].id; i = (i + 1) & mask) {
    const Number& e = numbers_[i];
    // The hash and length are checked before the bytes, so most probes end without memcmp.
    if (e.hash == hash && e.size == id.size() && std::memcmp(e.id, id.data(), id.size()) == 0)
      return e.node;
  }
  // A new id gets the next number. Its entry points at the copy kept in nodes_, not at the
  // caller's buffer, so that string must stay where it is while the table refers to it.
  const auto n = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back({std::string(id), {}});
  const std::string& kept = nodes_.back().id;
  numbers_[i] = {kept.data(), hash, static_cast<uint32_t>(kept.size()), n};
  return n;
}

// Each relation gets an index r in rels_ on first use. Its down slot is 2r and its up slot is
// 2r+1, so the fourth relation read upward is slot 7. The empty relation, the read by the node's
// own column, gets slots like any other.
size_t Navigator::slot(Dir dir, std::string_view rel) {
  // A call walks a handful of relations.
  size_t r = 0;
  while (r < rels_.size() && rels_[r] != rel) ++r;
  if (r == rels_.size()) rels_.emplace_back(rel);
  return r * 2 + (dir == Dir::kUp ? 1 : 0);
}

bool Navigator::wasRead(uint32_t node, size_t slot) const {
  // Slots below kSlots are bits of the node's read mask. Higher slots count as read when overflow_
  // holds the key node << 32 | slot.
  if (slot < kSlots) return nodes_[node].read >> slot & 1;
  return overflow_.count(uint64_t{node} << 32 | slot) > 0;
}

void Navigator::markRead(uint32_t node, size_t slot) {
  if (slot < kSlots) {
    nodes_[node].read |= uint64_t{1} << slot;
  } else {
    // The empty list created here marks the slot as read and is also the list fill later returns
    // for it.
    overflow_.try_emplace(uint64_t{node} << 32 | slot);
  }
}

// Each node chains its lists through lists_ by index, newest first, and a slot's list is created
// on its first fill. The comment in fetch states why the reference stays usable while lists_
// grows.
std::vector<Navigator::Linked>& Navigator::fill(uint32_t node, size_t slot) {
  if (slot >= kSlots) return overflow_[uint64_t{node} << 32 | slot];
  uint32_t& head = nodes_[node].lists;
  for (uint32_t l = head; l != kNoList; l = lists_[l].next)
    if (lists_[l].slot == slot) return lists_[l].links;
  lists_.push_back({{}, head, static_cast<uint32_t>(slot)});
  head = static_cast<uint32_t>(lists_.size() - 1);
  return lists_.back().links;
}

// A slot read with no rows has no list; kNone stands in so callers always get a list, empty here.
const std::vector<Navigator::Linked>& Navigator::links(uint32_t node, size_t slot) const {
  static const std::vector<Linked> kNone;
  if (slot >= kSlots) {
    auto it = overflow_.find(uint64_t{node} << 32 | slot);
    return it == overflow_.end() ? kNone : it->second;
  }
  for (uint32_t l = nodes_[node].lists; l != kNoList; l = lists_[l].next)
    if (lists_[l].slot == slot) return lists_[l].links;
  return kNone;
}

// The relations named here are read along with any of them that is asked in that direction; index
// 0 holds the down list and index 1 the up list. Repeated calls append, and widened skips names
// already asked.
void Navigator::readTogether(Dir dir, std::initializer_list<std::string_view> rels) {
  for (std::string_view rel : rels) together_[dir == Dir::kUp].emplace_back(rel);
}

std::vector<std::string_view> Navigator::widened(Dir dir,
                                                 const std::vector<std::string_view>& asked) const {
  // The single empty relation is the read by the node's column. It has no l.y to tell relations
  // apart, so it is never widened.
  const bool withRel = !(asked.size() == 1 && asked[0].empty());
  const std::vector<std::string>& together = together_[dir == Dir::kUp];
  if (!withRel || std::none_of(asked.begin(), asked.end(), [&](std::string_view rel) {
        return std::find(together.begin(), together.end(), rel) != together.end();
      }))
    return asked;
  // With {A, B} registered down, asking {A, C} reads {A, C, B}, while asking {C} alone reads only
  // C.
  std::vector<std::string_view> rels = asked;
  for (std::string_view rel : together)
    if (std::find(rels.begin(), rels.end(), rel) == rels.end()) rels.push_back(rel);
  return rels;
}

size_t Navigator::takeBatch(const std::vector<uint32_t>& nodes, size_t next,
                            const std::vector<size_t>& slots, std::vector<Filling>& filling,
                            std::vector<std::string_view>& batch) {
  // Fillings already in the vector stay, and only those added here are sorted, which lets
  // fetchApart keep earlier batches' entries.
  const size_t first = filling.size();
  batch.clear();
  for (; next < nodes.size() && batch.size() < kMaxBatch; ++next) {
    bool added = false;
    const uint32_t node = nodes[next];
    const std::string_view id = nodes_[node].id;
    for (size_t r = 0; r < slots.size(); ++r) {
      // Slots are marked read as they are queued, so a node listed twice in nodes joins the batch
      // once and a later call does not ask for it again.
      if (wasRead(node, slots[r])) continue;
      markRead(node, slots[r]);
      filling.push_back({id, r, node, slots[r], nullptr});
      added = true;
    }
    // A node whose slots were all read adds no id, so each id in a batch needs a read and there
    // are at most kMaxBatch of them.
    if (added) batch.push_back(id);
  }
  // Sorting by id and relation index is what lets filled find a row's entry with lower_bound.
  std::sort(filling.begin() + static_cast<ptrdiff_t>(first), filling.end());
  return next;
}

std::vector<Navigator::Filling>::iterator Navigator::filled(
    std::vector<Filling>::iterator first, std::vector<Filling>::iterator last,
    const std::vector<std::string_view>& rels, const Stmt& st, int relColumn) {
  // With one relation the index is 0; otherwise the row's l.y is looked up in rels. A row whose
  // node and relation were read before has no entry, so rows of widened relations already cached
  // are dropped rather than doubled.
  size_t rel = 0;
  if (relColumn >= 0) {
    std::string_view y = st.columnText(relColumn);
    while (rel < rels.size() && rels[rel] != y) ++rel;
  }
  const Filling key{st.columnText(0), rel, 0, 0, nullptr};
  auto f = std::lower_bound(first, last, key);
  // The entry lower_bound finds counts only when both its id and its relation match the row.
  return f == last || f->id != key.id || f->rel != rel ? last : f;
}

void Navigator::fetch(Dir dir, const std::vector<std::string_view>& asked,
                      const std::vector<uint32_t>& nodes) {
  // Reads the lists of every unread node and relation pair in nodes into the cache; rows with no
  // waiting entry are dropped by filled.
  const bool withRel = !(asked.size() == 1 && asked[0].empty());
  const std::vector<std::string_view> rels = widened(dir, asked);
  std::vector<size_t> slots;
  for (std::string_view rel : rels) slots.push_back(slot(dir, rel));
  // A read of more nodes than one statement takes reads its links, rows and texts apart, each
  // in the order of its index over all its statements; a shorter one is the one statement.
  if (withRel && nodes.size() > kMaxBatch) {
    // The count stops at kMaxBatch + 1, so a long list is not scanned to its end just to choose
    // the path.
    size_t unread = 0;
    for (const uint32_t node : nodes) {
      if (std::all_of(slots.begin(), slots.end(), [&](size_t s) { return wasRead(node, s); }))
        continue;
      if (++unread > kMaxBatch) {
        fetchApart(dir, rels, slots, nodes);
        return;
      }
    }
  }
  std::vector<Filling> filling;
  std::vector<std::string_view> batch;
  // With relations the rows of a batch, ordered here by title and link: the statement's
  // "order by" sorted the records' texts along with the rows.
  struct Row {
    size_t list;  // in filling
    Linked link;
    int kind;       // titleClass of the title
    double number;  // a numeric title
    uint32_t titleAt, titleLen;  // a text title, in titles
    int64_t rowid;               // of the link
  };
  std::vector<Row> rows;
  std::string titles;
  for (size_t next = 0; next < nodes.size();) {
    filling.clear();
    next = takeBatch(nodes, next, slots, filling, batch);
    if (batch.empty()) continue;
    // With relations the SQL is left unordered and the rows are sorted in memory below. Without
    // them the statement orders by c1.x1 itself, and rows are appended as they come.
    const size_t n = batch.size(), size = batchSize(n);
    // A failed statement fails the whole read of the store (the connection keeps it).
    auto st = c_.prepare(
        relatedStatement(dir, withRel ? rels.size() : 0, false, "c1.x1", size, withRel));
    if (!st.ok()) continue;
    int p = 1;
    if (withRel)
      for (std::string_view rel : rels) st.value.bind(p++, rel);
    // Short batches are padded with the last id: with n 9 and size 32, the ids after the ninth are
    // all bound to batch[8]. A repeated value in an IN list adds no row.
    for (size_t i = 0; i < size; ++i) st.value.bind(p++, batch[std::min(i, n - 1)]);
    rows.clear();
    titles.clear();
    while (st.value.step() == SQLITE_ROW) {
      // Column 5 holds l.y only when several relations are read.
      auto f = filled(filling.begin(), filling.end(), rels, st.value, rels.size() > 1 ? 5 : -1);
      if (f == filling.end()) continue;
      // Its type before the title is read as text.
      const int kind = titleClass(st.value.columnType(3));
      std::string_view nodeId = st.value.columnText(1), link = st.value.columnText(2);
      // The link id goes into the shared linkIds_ text, and the entry keeps its offset and length
      // rather than a view, because that text grows.
      Linked l{nodeNumber(nodeId), static_cast<uint32_t>(link.size()), linkIds_.size(), false};
      linkIds_ += link;
      // A neighbour counts as found only with a non-empty id and a log text from the left join.
      // Its record is taken from the first row that brings it, and later rows leave it as it is.
      if (!nodeId.empty() && !st.value.columnIsNull(4)) {
        l.found = true;
        Record& r = nodes_[l.node].record;
        if (!r.found) {
          r.data = st.value.columnText(4);
          r.x1 = st.value.columnText(3);
          r.found = r.read = true;
        }
      }
      if (!withRel) {
        // A list's address stays: lists_ is a deque and overflow_ a node map.
        if (!f->list) f->list = &fill(f->node, f->slot);
        f->list->push_back(l);
        continue;
      }
      const int rowid = rels.size() > 1 ? 6 : 5;
      // Text titles are stored as offsets into titles, since appends may move its buffer. Views
      // are made only in the sort, once all of the batch's rows are read.
      Row row{static_cast<size_t>(f - filling.begin()), l, kind, 0,
              static_cast<uint32_t>(titles.size()), 0, st.value.columnInt64(rowid)};
      if (row.kind == 1) {
        row.number = st.value.columnDouble(3);
      } else if (row.kind > 1) {
        std::string_view t = st.value.columnText(3);
        row.titleLen = static_cast<uint32_t>(t.size());
        titles += t;
      }
      rows.push_back(row);
    }
    // In each list the statement's order.
    sortInLists(rows, [&](const Row& r) {
      return TitleOrder{r.kind, r.number, std::string_view(titles.data() + r.titleAt, r.titleLen),
                        r.rowid};
    });
    // Every node of a batch was marked read in takeBatch, so its list is filled by this one batch
    // and the appends keep the sorted order.
    for (const Row& row : rows) {
      Filling& f = filling[row.list];
      if (!f.list) f.list = &fill(f.node, f.slot);
      f.list->push_back(row.link);
    }
  }
}

// Reads the links of all batches first, then the rows of neighbours not yet known, then their
// texts, so each statement walks one index in order. filling grows over all batches because each
// Row keeps its index until the lists are filled at the end.
void Navigator::fetchApart(Dir dir, const std::vector<std::string_view>& rels,
                           const std::vector<size_t>& slots, const std::vector<uint32_t>& nodes) {
  // The lists the fetch fills, batch by batch, each batch's part sorted.
  struct Row {
    size_t list;  // in filling
    uint32_t node;
    uint32_t linkLen;
    size_t linkAt;
    int64_t rowid;  // of the link
  };
  std::vector<Filling> filling;
  std::vector<Row> rows;
  std::vector<uint32_t> wanted;
  std::vector<std::string_view> batch;
  // These match linksStatement: with several relations l.y is column 3 and rowid is column 4; with
  // one relation rowid is column 3.
  const int relColumn = rels.size() > 1 ? 3 : -1, rowidColumn = rels.size() > 1 ? 4 : 3;
  for (size_t next = 0; next < nodes.size();) {
    const size_t first = filling.size();
    next = takeBatch(nodes, next, slots, filling, batch);
    if (batch.empty()) continue;
    const auto part = filling.begin() + static_cast<ptrdiff_t>(first);
    const size_t n = batch.size(), size = batchSize(n);
    // A failed statement fails the whole read of the store (the connection keeps it).
    auto st = c_.prepare(linksStatement(dir, rels.size(), size));
    if (!st.ok()) continue;
    int p = 1;
    for (std::string_view rel : rels) st.value.bind(p++, rel);
    for (size_t i = 0; i < size; ++i) st.value.bind(p++, batch[std::min(i, n - 1)]);
    while (st.value.step() == SQLITE_ROW) {
      // Only this batch's part is sorted and holds its nodes, so the search is limited to it.
      auto f = filled(part, filling.end(), rels, st.value, relColumn);
      if (f == filling.end()) continue;
      const uint32_t node = nodeNumber(st.value.columnText(1));
      std::string_view link = st.value.columnText(2);
      rows.push_back({static_cast<size_t>(f - filling.begin()), node,
                      static_cast<uint32_t>(link.size()), linkIds_.size(),
                      st.value.columnInt64(rowidColumn)});
      linkIds_ += link;
      // The row of a node read before serves again, unless its text is wanted.
      Node& to = nodes_[node];
      const bool held = to.record.found || to.record.pending;
      // A neighbour's row is read when its state is unknown, or when it has a row and a uid but
      // its text is neither read nor queued. A node known to have no row is not asked again, and
      // wanted keeps a node from being listed twice.
      if (!to.wanted && (to.row == RowState::kUnknown ||
                         (to.row == RowState::kPresent && !to.noUid && !held))) {
        to.wanted = true;
        wanted.push_back(node);
      }
    }
  }
  Deferred own;
  // When texts are deferred they collect in deferred_ until settle; otherwise a local list is read
  // before returning.
  Deferred& later = deferTexts_ ? deferred_ : own;
  readRows(wanted, later);
  // In each list the statement's order; a link to a node without a row is no row of the join.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const Row& r) { return nodes_[r.node].row != RowState::kPresent; }),
             rows.end());
  sortInLists(rows, [&](const Row& r) {
    const Node& n = nodes_[r.node];
    return TitleOrder{n.titleKind, n.titleNumber,
                      std::string_view(titles_.data() + n.titleAt, n.titleLen), r.rowid};
  });
  for (const Row& row : rows) {
    Filling& f = filling[row.list];
    if (!f.list) f.list = &fill(f.node, f.slot);
    const Node& to = nodes_[row.node];
    const Record& r = to.record;
    // A link counts as found when its neighbour has an id and a uid and its text is read or
    // queued. readTexts turns a queued text that log lacks back to not found.
    const bool found = !to.id.empty() && !to.noUid && (r.pending || r.found);
    f.list->push_back({row.node, row.linkLen, row.linkAt, found});
  }
  // With deferring on, the texts wait for settle, which records, recordIds, text and the other
  // readers of found call first.
  if (!deferTexts_) readTexts(later);
}

void Navigator::readRows(std::vector<uint32_t>& nodes, Deferred& later) {
  // The ids are sorted so each batch asks for them in the order of current_id.
  std::sort(nodes.begin(), nodes.end(),
            [&](uint32_t a, uint32_t b) { return nodes_[a].id < nodes_[b].id; });
  for (size_t from = 0; from < nodes.size();) {
    const size_t n = std::min(kMaxBatch, nodes.size() - from), size = batchSize(n);
    auto st = c_.prepare(rowsStatement(size));
    const size_t first = from;
    from += n;
    if (!st.ok()) continue;
    // Short batches repeat the last id to fill the statement, as in fetch.
    for (size_t i = 0; i < size; ++i)
      st.value.bind(static_cast<int>(i + 1), nodes_[nodes[first + std::min(i, n - 1)]].id);
    while (st.value.step() == SQLITE_ROW) {
      const uint32_t number = nodeNumber(st.value.columnText(0));
      Node& node = nodes_[number];
      // A row for a node that is not in this read, or that was already handled, is skipped.
      if (!node.wanted) continue;
      node.wanted = false;
      node.row = RowState::kPresent;
      // Its type before the title is read as text.
      node.titleKind = static_cast<uint8_t>(titleClass(st.value.columnType(1)));
      // TitleOrder needs a number's value, text or blob bytes kept in titles_, and for a null only
      // its class.
      if (node.titleKind == 1) node.titleNumber = st.value.columnDouble(1);
      std::string_view title = st.value.columnText(1);
      if (node.titleKind > 1) {
        node.titleAt = titles_.size();
        node.titleLen = static_cast<uint32_t>(title.size());
        titles_ += title;
      }
      // A row with a null uid has no text to read, so links to it count as not found.
      node.noUid = st.value.columnIsNull(2);
      Record& r = node.record;
      // A text is queued once; a record already read or pending is left as it is. For a numeric or
      // null title, the column's text form is saved along with the uid, since titles_ keeps only
      // text titles.
      if (!node.noUid && !node.id.empty() && !r.pending && !r.found) {
        r.pending = true;
        // A text title is kept in titles_ already.
        later.add(number, st.value.columnText(2), node.titleKind > 1 ? "" : title,
                  node.titleKind > 1);
      }
    }
  }
  // Those without a row.
  for (uint32_t n : nodes) {
    // Nodes still marked wanted got no row from current.
    if (!nodes_[n].wanted) continue;
    nodes_[n].wanted = false;
    nodes_[n].row = RowState::kNone;
  }
}

void Navigator::Deferred::add(uint32_t node, std::string_view uid, std::string_view x1,
                              bool titled) {
  // Each entry keeps its uid and title back to back in texts: at is the uid's offset, and the
  // title follows at at + uidLen.
  records.push_back({node, static_cast<uint32_t>(uid.size()), static_cast<uint32_t>(x1.size()),
                     titled, texts.size()});
  texts += uid;
  texts += x1;
}

// Compares entries by the uid they keep in texts. The mixed overloads let equal_range search the
// sorted entries with a plain uid.
struct Navigator::ByUid {
  const std::string& texts;
  using Entry = Deferred::Entry;
  std::string_view uid(const Entry& e) const { return {texts.data() + e.at, e.uidLen}; }
  bool operator()(const Entry& a, const Entry& b) const { return uid(a) < uid(b); }
  bool operator()(const Entry& a, std::string_view b) const { return uid(a) < b; }
  bool operator()(std::string_view a, const Entry& b) const { return a < uid(b); }
};

void Navigator::readTexts(Deferred& later) {
  if (later.records.empty()) return;
  const ByUid byUid{later.texts};
  // Sorting by uid makes the batches follow log's uid order, and each batch is a contiguous range
  // that equal_range can search.
  std::sort(later.records.begin(), later.records.end(), byUid);
  for (size_t from = 0; from < later.records.size();) {
    const size_t n = std::min(kMaxBatch, later.records.size() - from), size = batchSize(n);
    auto st = c_.prepare(textsStatement(size));
    const auto first = later.records.begin() + static_cast<ptrdiff_t>(from);
    const auto last = first + static_cast<ptrdiff_t>(n);
    from += n;
    if (!st.ok()) continue;
    for (size_t i = 0; i < size; ++i)
      st.value.bind(static_cast<int>(i + 1), byUid.uid(first[static_cast<ptrdiff_t>(std::min(i, n - 1))]));
    while (st.value.step() == SQLITE_ROW) {
      // Several entries can carry one uid, and each pending one receives the same text.
      auto [lo, hi] = std::equal_range(first, last, st.value.columnText(0), byUid);
      for (auto e = lo; e != hi; ++e) {
        Record& r = nodes_[e->node].record;
        if (!r.pending) continue;
        r.pending = false;
        r.data = st.value.columnText(1);
        // A text title is copied from titles_; any other title comes from the text saved with the
        // entry.
        if (e->titled) {
          const Node& n = nodes_[e->node];
          r.x1.assign(titles_.data() + n.titleAt, n.titleLen);
        } else {
          r.x1.assign(later.texts.data() + e->at + e->uidLen, e->x1Len);
        }
        r.found = r.read = true;
      }
    }
  }
  // A uid without its revision: the links to it name no record, as the join of log found
  // none. Rare, so the lists are searched for them then rather than each link to a text to
  // be read kept.
  if (std::any_of(later.records.begin(), later.records.end(),
                  [&](const Deferred::Entry& e) { return nodes_[e.node].record.pending; })) {
    auto unfound = [&](std::vector<Linked>& links) {
      for (Linked& l : links)
        if (nodes_[l.node].record.pending) l.found = false;
    };
    for (List& l : lists_) unfound(l.links);
    for (auto& [key, links] : overflow_) unfound(links);
  }
  // Clears pending on every entry, including those with no log row, whose links were turned to not
  // found above.
  for (const Deferred::Entry& e : later.records) nodes_[e.node].record.pending = false;
}

const std::vector<Navigator::Linked>& Navigator::cached(Dir dir, std::string_view id,
                                                        std::string_view rel) {
  // Reads the node's list for the relation on the first ask, along with any relations registered
  // by readTogether. The list returned is the cache's own, and later calls for the same node and
  // relation return it again.
  const uint32_t node = nodeNumber(id);
  const size_t s = slot(dir, rel);
  if (!wasRead(node, s)) fetch(dir, {rel}, {node});
  return links(node, s);
}

void Navigator::prefetch(Dir dir, std::string_view rel, const std::vector<std::string>& ids) {
  prefetch(dir, {rel}, ids);
}

void Navigator::prefetch(Dir dir, std::initializer_list<std::string_view> rels,
                         const std::vector<std::string>& ids) {
  // fetch passes over the lists read before.
  std::vector<uint32_t> list;
  list.reserve(ids.size());
  // Empty ids are dropped, and an empty list reads nothing.
  for (const std::string& id : ids)
    if (!id.empty()) list.push_back(nodeNumber(id));
  if (!list.empty()) fetch(dir, std::vector<std::string_view>(rels), list);
}

void Navigator::prefetch(Dir dir, std::string_view rel, std::span<const Graph> records) {
  prefetch(dir, rel, idsOf(records));
}

void Navigator::prefetch(Dir dir, std::initializer_list<std::string_view> rels,
                         std::span<const Graph> records) {
  prefetch(dir, rels, idsOf(records));
}

std::vector<Graph> Navigator::records(const std::vector<Linked>& links, bool withLink,
                                      bool share) {
  // Settles first so found flags and texts are final before they are used.
  settle();
  std::vector<Graph> out;
  out.reserve(links.size());
  for (const Linked& l : links) {
    // A row without record stays an entry without fields.
    if (!l.found) {
      out.push_back(Graph::New());
      continue;
    }
    Node& node = nodes_[l.node];
    Graph r;
    if (share) {
      // With share, each node's record is parsed once and kept. Each caller gets a new top node
      // over a copy of the kept child list, so a field appended to it, such as _linkId, does not
      // reach the kept parse.
      Graph& parsed = node.record.parsed;
      if (!parsed) parsed = parseRecord(text(node), node.id);
      r = Graph::New(parsed.This());
      r.MutableOut().reserve(parsed.Out().size() + 1);
      r.MutableOut() = parsed.Out();
    } else {
      // Without share, each call parses afresh and handedOut decides how the fields are held.
      r = handedOut(parseRecord(text(node), node.id), withLink, linkId(l));
    }
    if (share && withLink && !r.Node("_linkId")) r.Add("_linkId").Add(std::string(linkId(l)));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Graph> Navigator::related(Dir dir, std::string_view id, std::string_view rel) {
  if (id.empty()) return {};
  // A link id exists only for a named relation; the read by column gives empty ones, so no _linkId
  // is added then.
  return records(cached(dir, id, rel), !rel.empty(), false);
}

size_t Navigator::relatedCount(Dir dir, std::string_view id, std::string_view rel) {
  // Counts every entry of the list, with or without a record, so the count matches the positions
  // relatedRecordId and relatedRecord take.
  return id.empty() ? 0 : cached(dir, id, rel).size();
}

std::string_view Navigator::relatedRecordId(Dir dir, std::string_view id, std::string_view rel,
                                            size_t i) {
  // i must be below relatedCount for the same id and relation, since the list is indexed directly.
  // Settling before found is read makes the view empty for a link without a record.
  const Linked& l = cached(dir, id, rel)[i];
  settle();
  return l.found ? std::string_view(nodes_[l.node].id) : std::string_view();
}

Graph Navigator::relatedRecord(Dir dir, std::string_view id, std::string_view rel, size_t i) {
  // Gives an empty Graph for a link without a record, as records does.
  return std::move(records({cached(dir, id, rel)[i]}, !rel.empty(), false)[0]);
}

// Walks breadth first over components. Each level is prefetched in one read, and seen keeps any id
// from being listed twice, so cycles end. levels <= 0 means kMaxDepth. With levels 1, the start
// ids are expanded and their components are listed without their own: {a} with components b and c
// gives a, b, c.
std::vector<std::string> Navigator::subtree(const std::vector<std::string>& ids, int levels) {
  std::vector<std::string> all;
  std::unordered_set<std::string> seen;
  std::vector<std::string> level;
  for (const std::string& id : ids)
    if (!id.empty() && seen.insert(id).second) level.push_back(id);
  const int maxLevels = levels > 0 ? std::min(levels, qarn::kMaxDepth) : qarn::kMaxDepth;
  for (int depth = 0; !level.empty(); ++depth) {
    if (depth == maxLevels) {
      all.insert(all.end(), level.begin(), level.end());
      break;
    }
    prefetch(Dir::kDown, kComponent, level);
    std::vector<std::string> next;
    for (const std::string& id : level)
      for (std::string& c : relatedIds(Dir::kDown, id, kComponent))
        if (!c.empty() && seen.insert(c).second) next.push_back(std::move(c));
    all.insert(all.end(), level.begin(), level.end());
    level = std::move(next);
  }
  return all;
}

std::vector<std::string> Navigator::relatedIds(Dir dir, std::string_view id, std::string_view rel) {
  std::vector<std::string> out;
  if (id.empty()) return out;
  // There is no settle here: the ids of all neighbours are wanted, with a record or not.
  const std::vector<Linked>& links = cached(dir, id, rel);
  out.reserve(links.size());
  for (const Linked& l : links) out.push_back(nodes_[l.node].id);
  return out;
}

std::vector<std::string> Navigator::recordIds(Dir dir, std::string_view id, std::string_view rel) {
  std::vector<std::string> out;
  if (id.empty()) return out;
  const std::vector<Linked>& links = cached(dir, id, rel);
  // Settles first because found can still change while texts are queued.
  settle();
  for (const Linked& l : links)
    if (l.found) out.push_back(nodes_[l.node].id);
  return out;
}

std::vector<Graph> Navigator::events(std::string_view id) {
  // Effects come first, then events, each in its list's order.
  std::vector<Graph> out = down(id, kEffect);
  std::vector<Graph> evs = down(id, kEvent);
  out.insert(out.end(), evs.begin(), evs.end());
  return out;
}

const Navigator::Record& Navigator::cachedRecord(std::string_view id) {
  Record& r = nodes_[nodeNumber(id)].record;
  // A text of this record is still queued, and settle reads it before read and found are checked.
  if (r.pending) settle();
  // A record no walk has read is read alone. read is set first so a failed read is not repeated,
  // and found then stays false.
  if (!r.read) {
    r.read = true;
    auto data = getIdData(c_, id);
    if (data.ok()) {
      r.data = std::move(data.value);
      r.x1 = parseRecord(r.data, id).Node("x1").String();
      r.found = true;
    }
  }
  return r;
}

Graph Navigator::record(std::string_view id) {
  if (id.empty()) return {};
  cachedRecord(id);
  // cachedRecord has already made the record read, so nodeRecord parses it without another query.
  return nodeRecord(nodeNumber(id));
}

Graph Navigator::nodeRecord(uint32_t n) {
  if (!nodes_[n].record.read) cachedRecord(nodes_[n].id);
  Node& node = nodes_[n];
  if (!node.record.found) return {};
  // Parses afresh on each call and adds no _linkId.
  return handedOut(parseRecord(text(node), node.id), false, "");
}

std::vector<uint32_t> Navigator::relatedNodes(Dir dir, uint32_t node, std::string_view rel,
                                             bool recordsOnly) {
  std::vector<uint32_t> out;
  if (nodes_[node].id.empty()) return out;
  const size_t s = slot(dir, rel);
  if (!wasRead(node, s)) fetch(dir, {rel}, {node});
  // With recordsOnly, only links whose found flag is set are kept.
  for (const Linked& l : links(node, s))
    if (!recordsOnly || l.found) out.push_back(l.node);
  return out;
}

void Navigator::prefetch(Dir dir, std::initializer_list<std::string_view> rels,
                         const std::vector<uint32_t>& nodes) {
  const std::vector<std::string_view> asked(rels);
  std::vector<size_t> slots;
  for (std::string_view rel : widened(dir, asked)) slots.push_back(slot(dir, rel));
  std::vector<uint32_t> list;
  for (uint32_t n : nodes) {
    // Nodes without an id, and nodes whose every slot (widened relations included) is read, are
    // left out, so a list that is all read makes no call.
    if (nodes_[n].id.empty() ||
        std::all_of(slots.begin(), slots.end(), [&](size_t s) { return wasRead(n, s); }))
      continue;
    list.push_back(n);
  }
  // The relations as asked are passed on, and fetch widens them again.
  if (!list.empty()) fetch(dir, asked, list);
}

std::vector<uint32_t> Navigator::relatedNodes(Dir dir, std::string_view id, std::string_view rel) {
  std::vector<uint32_t> out;
  if (id.empty()) return out;
  const std::vector<Linked>& links = cached(dir, id, rel);
  settle();
  for (const Linked& l : links)
    if (l.found) out.push_back(l.node);
  return out;
}

void Navigator::readDeferredTexts() {
  // Reads the queued texts, then turns deferring off, so later fetchApart calls read their texts
  // before returning.
  settle();
  deferTexts_ = false;
}

void Navigator::settle() {
  // deferred_ is reset after the read so its entries are not read twice.
  if (deferred_.records.empty()) return;
  readTexts(deferred_);
  deferred_ = Deferred();
}

std::string_view Navigator::text(Node& node) {
  Record& r = node.record;
  if (r.pending) settle();
  return r.data;
}

namespace {
// Values up to this size are kept in the text itself (no heap): titles and ids are longer
// and seldom repeat.
constexpr size_t kSharedValueMax = 15;
// After this many look-ups of a name, more misses than hits stop its new values.
constexpr uint32_t kFieldTrial = 64;

// A field of a name and one value (both text), as the reader makes most fields.
bool plainField(const Graph& f) {
  // True only for a text name with one child whose value is text and that has no children of its
  // own.
  if (!f.This().isText() || f.Out().size() != 1) return false;
  const Graph& v = f.Out()[0];
  return v.This().isText() && v.Out().empty();
}
}  // namespace

Graph Navigator::sharedField(const Graph& f) {
  if (!plainField(f)) return {};
  std::string_view name = f.This().textView(), value = f.Out()[0].This().textView();
  // Tags are a record's own: marks change them.
  if (value.size() > kSharedValueMax || name == "tags") return {};
  FieldName* stats = nullptr;
  // fieldNames_ is searched by name, so each field costs one pass over the names seen so far.
  for (FieldName& n : fieldNames_)
    if (n.name == name) stats = &n;
  if (!stats) stats = &fieldNames_.emplace_back(FieldName{std::string(name)});
  ++stats->seen;
  // A name and value seen before return the same node, so records with equal fields share one
  // node.
  if (auto it = stats->values.find(value); it != stats->values.end()) return it->second;
  ++stats->missed;
  // After 64 look-ups with 33 misses, 66 > 64, so new values of that name are no longer kept;
  // values kept earlier still serve.
  if (stats->seen >= kFieldTrial && stats->missed * 2 > stats->seen) return {};
  // The kept field gets new nodes for its name and value rather than holding the parse's nodes.
  Graph own = Graph::New(f.This());
  own.MutableOut().reserve(1);
  own.MutableOut().push_back(Graph::New(f.Out()[0].This()));
  stats->values.emplace(value, own);
  return own;
}

Graph Navigator::ownTags(const Graph& f) {
  // Only a tags field whose every tag is a bare text qualifies; handedOut handles anything else in
  // its other branches.
  if (!f.This().isText() || f.This().textView() != "tags") return {};
  for (const Graph& t : f.Out())
    if (!t.This().isText() || !t.Out().empty()) return {};
  Graph own = Graph::New(f.This());
  // Room for the status a mark adds.
  own.MutableOut().reserve(f.Out().size() + 1);
  for (const Graph& t : f.Out()) {
    // Each tag text maps to one node in tags_, so records share tag nodes while the list holding
    // them is each record's own.
    Graph& tag = tags_[std::string(t.This().textView())];
    if (!tag) tag = Graph::New(t.This());
    own.MutableOut().push_back(tag);
  }
  return own;
}

Graph Navigator::handedOut(const Graph& parsed, bool withLink, std::string_view linkId) {
  // A null parse is handed back unchanged.
  if (!parsed) return parsed;
  const bool link = withLink && !parsed.Node("_linkId");
  // Without sharing, the parse itself is returned, with _linkId appended when it is asked for and
  // missing.
  if (!shareFields_) {
    if (link) parsed.Add("_linkId").Add(std::string(linkId));
    return parsed;
  }
  // A copy on the heap: the reader's blocks would stay whole for one field kept.
  Graph r = Graph::New(parsed.This());
  qarn::ChildList& out = r.MutableOut();
  // Room for the fields the walks attach.
  out.reserve(parsed.Out().size() + (link ? 1 : 0) + 6);
  for (const Graph& f : parsed.Out()) {
    // Shared fields are tried first. Tags, which sharedField refuses, then get their own list,
    // other plain fields get a fresh copy, and the rest are cloned.
    if (Graph shared = sharedField(f)) {
      out.push_back(std::move(shared));
    } else if (Graph tags = ownTags(f)) {
      out.push_back(std::move(tags));
    } else if (plainField(f)) {
      Graph own = Graph::New(f.This());
      own.MutableOut().reserve(1);
      own.MutableOut().push_back(Graph::New(f.Out()[0].This()));
      out.push_back(std::move(own));
    } else {
      // A copy cut short (a cycle, too deep) cannot come from the reader; kept as it is then.
      Graph own = f.Clone();
      out.push_back(own ? std::move(own) : f);
    }
  }
  // _linkId is added only when the record has none.
  if (link) r.Add("_linkId").Add(std::string(linkId));
  return r;
}

Graph Navigator::sharedRecord(std::string_view id) {
  if (id.empty()) return {};
  // Every call for the id returns the same kept parse, and a record without a text gives an empty
  // Graph.
  Node& node = nodes_[nodeNumber(id)];
  if (!cachedRecord(id).found) return {};
  if (!node.record.shared) node.record.shared = parseRecord(text(node), node.id);
  return node.record.shared;
}

std::vector<Graph> Navigator::sharedRelated(Dir dir, std::string_view id, std::string_view rel) {
  std::vector<Graph> out;
  if (id.empty()) return out;
  const std::vector<Linked>& links = cached(dir, id, rel);
  settle();
  out.reserve(links.size());
  for (const Linked& l : links) {
    // Links without a record are skipped here, whereas records keeps an empty entry for them.
    if (!l.found) continue;
    Record& r = nodes_[l.node].record;
    if (!r.shared) r.shared = parseRecord(text(nodes_[l.node]), nodes_[l.node].id);
    out.push_back(r.shared);
  }
  return out;
}

std::string Navigator::title(std::string_view id) {
  if (id.empty()) return "";
  // This is the title kept with the record, set from x1 by a walk or by cachedRecord; it is empty
  // for a missing record.
  return cachedRecord(id).x1;
}

// ---- types

Graph Navigator::addTypes(const Graph& item) {
  // A null item gets a detached, empty _types node.
  if (!item) return Graph::New("_types");
  // A _types field already on the item is returned as it is, so an item's types are read once.
  if (Graph types = item.Node("_types")) return types;
  std::vector<Graph> found;
  // The types come with their link ids, and shareTypes_ chooses the kept parse over a fresh one.
  if (std::string id = idOf(item); !id.empty())
    found = records(cached(Dir::kUp, id, kTypeOf), true, shareTypes_);
  Graph types;
  // With shared fields on, every item without types holds the one noTypes_ node.
  if (found.empty() && shareFields_) {
    // Read-only like the other shared fields.
    if (!noTypes_) noTypes_ = Graph::New("_types");
    types = noTypes_;
  } else {
    types = Graph::New("_types");
    types.MutableOut() = std::move(found);
  }
  // The list is attached to the item as well as returned.
  item.MutableOut().push_back(types);
  return types;
}

Graph Navigator::getTypes(std::string_view id) {
  Graph list = Graph::New("_types");
  if (id.empty()) return list;
  // Depth first; a type already on the path is listed once more but not followed.
  walkTree(
      std::string(id),
      [&](const std::string& node, int) {
        std::vector<Graph> types = up(node, kTypeOf);
        // The types of the types just found are read in one go, so the next level's reads come
        // from the cache.
        prefetch(Dir::kUp, kTypeOf, types);
        return types;
      },
      [&](const Graph& t, const std::string&, int) {
        list.MutableOut().push_back(t);
        return idOf(t);
      });
  return list;
}

const Navigator::TypeInfo& Navigator::typeInfo(const Graph& g) {
  // Entries are keyed by the address of the node's data and use the same table scheme as
  // nodeNumber: growth at half, a power-of-two size and linear probing. Each info holds the node,
  // which keeps that data, and so its address, from passing to another node while the entry
  // exists.
  const void* key = g.data().get();
  if (typeInfos_.size() * 2 >= typeSlots_.size()) {
    std::vector<TypeSlot> grown(std::max<size_t>(64, typeSlots_.size() * 2));
    for (const TypeSlot& e : typeSlots_) {
      if (!e.used) continue;
      size_t i = typeSlot(e.key, grown.size());
      while (grown[i].used) i = (i + 1) & (grown.size() - 1);
      grown[i] = e;
    }
    typeSlots_ = std::move(grown);
  }
  const size_t mask = typeSlots_.size() - 1;
  size_t i = typeSlot(key, typeSlots_.size());
  for (; typeSlots_[i].used; i = (i + 1) & mask)
    if (typeSlots_[i].key == key) return typeInfos_[typeSlots_[i].info];
  TypeInfo info;
  info.node = g;
  info.id = idOf(g);
  // addTypes also attaches _types to g when it has none.
  info.types = addTypes(g).Strings();
  typeSlots_[i] = {key, static_cast<uint32_t>(typeInfos_.size()), true};
  return typeInfos_.emplace_back(std::move(info));
}

namespace {
bool among(const std::vector<std::string>& types, std::string_view id) {
  // An empty id matches nothing.
  if (id.empty()) return false;
  return std::find(types.begin(), types.end(), id) != types.end();
}
}  // namespace

bool Navigator::isInstanceOf(const Graph& i, const Graph& t) {
  if (!i || !t) return false;
  // True when t's id is one of i's types.
  const std::string& tid = typeInfo(t).id;
  return among(typeInfo(i).types, tid);
}

bool implementsType(std::string_view id, const std::vector<std::string>& types,
                    std::string_view typeId, const std::vector<std::string>& typeTypes) {
  // True when the ids are equal, when typeId is among the item's types, or when the item has types
  // and each is also a type of the type. Types {A, B} against typeTypes {A, B, C} give true, {A,
  // D} gives false, and no types at all gives false.
  if (!id.empty() && id == typeId) return true;
  if (among(types, typeId)) return true;
  if (types.empty()) return false;
  for (const std::string& ty : types)
    if (!among(typeTypes, ty)) return false;
  return true;
}

bool Navigator::implements(const Graph& i, const Graph& t) {
  if (!i || !t) return false;
  const TypeInfo& ti = typeInfo(i);
  const TypeInfo& tt = typeInfo(t);
  return implementsType(ti.id, ti.types, tt.id, tt.types);
}

std::vector<Graph> Navigator::instancesInList(std::string_view typeId, const Graph& list) {
  std::vector<Graph> out;
  // The types of all items are read in one batch before typeInfo asks for them one by one.
  prefetch(Dir::kUp, kTypeOf, list.Out());
  for (const Graph& item : list.Out())
    if (among(typeInfo(item).types, typeId)) out.push_back(item);
  return out;
}

std::vector<Graph> Navigator::instancesAndSiblings(const Graph& upper, const Graph& list) {
  std::vector<Graph> out;
  if (!upper) return out;
  const TypeInfo& u = typeInfo(upper);
  prefetch(Dir::kUp, kTypeOf, list.Out());
  for (const Graph& item : list.Out()) {
    const TypeInfo& ti = typeInfo(item);
    // An item is added when it is an instance of upper, and again when each of its types is a type
    // of upper; an item with no types meets that second test.
    if (among(ti.types, u.id)) out.push_back(item);
    if (std::all_of(ti.types.begin(), ti.types.end(),
                    [&](const std::string& ty) { return among(u.types, ty); }))
      out.push_back(item);
  }
  return out;
}

// ---- collecting walks

void Navigator::addActions(std::string_view id, const Graph& list, bool root, bool withTypes) {
  if (!list) return;
  std::vector<Graph> actions = down(id, kAction);
  if (withTypes) prefetch(Dir::kUp, kTypeOf, actions);
  // The actions of one node share these two fields, read-only.
  Graph upperId, upperX1;
  for (const Graph& a : actions) {
    // An action already carrying either field gets new fields of its own in their place, so a pair
    // it held from another call is not changed.
    if (a.Node("_upperId") || a.Node("_upperX1")) {
      setOwnField(a, "_upperId", std::string(id));
      setOwnField(a, "_upperX1", title(id));
    } else {
      // The pair is made once per call, on the first action that needs it, and the same two nodes
      // go onto each such action.
      if (!upperId) {
        upperId = Graph::New(qarn::Value("_upperId"));
        upperId.Add(std::string(id));
        upperX1 = Graph::New(qarn::Value("_upperX1"));
        upperX1.Add(title(id));
      }
      a.MutableOut().push_back(upperId);
      a.MutableOut().push_back(upperX1);
    }
    if (withTypes) addTypes(a);
  }
  // Below the root the actions go straight into list; at the root they are wrapped in one ACTIONS
  // field.
  if (!root) {
    for (const Graph& a : actions) list.MutableOut().push_back(a);
    return;
  }
  // With types, an earlier ACTIONS field is removed first, so the list holds only one.
  if (withTypes) list.Delete(qarn::Value("ACTIONS"));
  Graph l = Graph::New("ACTIONS");
  l.MutableOut() = std::move(actions);
  list.MutableOut().push_back(l);
}

void Navigator::addAllActions(std::string_view id, const Graph& list) {
  if (id.empty() || !list) return;
  // At each node its actions are added flat; the walk goes on to the ids of its effects and events
  // that have records.
  walkPaths(std::string(id), [&](const std::string& node) {
    addActions(node, list, false, false);
    // The walk needs the events' ids only.
    std::vector<std::string> next = recordIds(Dir::kDown, node, kEffect);
    for (std::string& e : recordIds(Dir::kDown, node, kEvent)) next.push_back(std::move(e));
    // The three relations the next step reads are fetched for all next ids at once.
    prefetch(Dir::kDown, {kAction, kEffect, kEvent}, next);
    return next;
  });
}

void Navigator::addOutcomes(std::string_view id, const Graph& list) {
  if (id.empty() || !list) return;
  walkPaths(std::string(id), [&](const std::string& node) {
    std::vector<Graph> outcomes = down(node, kOutcome);
    if (!outcomes.empty()) {
      // The node's title is read once and set on each of its outcomes.
      std::string x1 = title(node);
      for (const Graph& o : outcomes) {
        setField(o, "_upperItem", node);
        setField(o, "_upperItemX1", x1);
        list.MutableOut().push_back(o);
      }
    }
    // The walk goes on by id: the actions, their components and the events are not parsed.
    std::vector<std::string> next;
    // Only actions with a record are followed, and each action's components follow it in next.
    std::vector<std::string> actions = recordIds(Dir::kDown, node, kAction);
    prefetch(Dir::kDown, kComponent, actions);
    for (std::string& a : actions) {
      std::vector<std::string> components = recordIds(Dir::kDown, a, kComponent);
      next.push_back(std::move(a));
      for (std::string& c : components) next.push_back(std::move(c));
    }
    for (std::string_view rel : {kEffect, kEvent})
      for (std::string& e : recordIds(Dir::kDown, node, rel)) next.push_back(std::move(e));
    prefetch(Dir::kDown, {kOutcome, kAction, kEffect, kEvent}, next);
    return next;
  });
}

Graph Navigator::actionList(std::string_view id, bool comps) {
  Graph list = Graph::New("ACTIONS");
  if (id.empty()) return list;
  walkPaths(std::string(id), [&](const std::string& node) {
    std::vector<Graph> actions = down(node, kAction);
    prefetch(Dir::kUp, kTypeOf, actions);
    for (const Graph& a : actions) {
      // Each action gets its full type list from getTypes, not just its direct types.
      a.MutableOut().push_back(getTypes(idOf(a)));
      list.MutableOut().push_back(a);
    }
    // Without comps the walk stops after the start node.
    if (!comps) return std::vector<std::string>{};
    std::vector<std::string> next = idsOf(down(node, kComponent));
    // Both relations the next step reads are fetched for the whole level before it is walked.
    prefetch(Dir::kDown, kAction, next);
    prefetch(Dir::kDown, kComponent, next);
    return next;
  });
  return list;
}

Graph Navigator::eventList(std::string_view id) {
  Graph list = Graph::New("EVENTS");
  if (id.empty()) return list;
  // The events and effects of `id`, then below each of them its own, depth first; an
  // event already listed (or the start node) is not listed again, so cycles end.
  std::shared_ptr<const vantor::risk::Context> risk = vantor::risk::Ctx();
  vantor::risk::Annotations shared;
  // The start id is in listed from the outset, so an event that leads back to it is not listed.
  std::unordered_set<std::string> listed{std::string(id)};
  std::vector<std::string> pending{std::string(id)};
  bool first = true;
  while (!pending.empty()) {
    std::string node = std::move(pending.back());
    pending.pop_back();
    std::vector<Graph> block;
    for (Graph& e : events(node)) {
      std::string eid = idOf(e);
      // The start node's events are all listed, even without an id or when repeated; from the next
      // node on, an empty or listed id is skipped.
      if (!first && (eid.empty() || listed.count(eid))) continue;
      listed.insert(eid);
      block.push_back(std::move(e));
    }
    first = false;
    // The actions, effects, events and types of the whole block are read together before each
    // event is handled.
    prefetch(Dir::kDown, {kAction, kEffect, kEvent}, block);
    prefetch(Dir::kUp, kTypeOf, block);
    for (const Graph& e : block) {
      e.MutableOut().push_back(getTypes(idOf(e)));
      std::vector<Graph> actions = down(idOf(e), kAction);
      if (!actions.empty()) {
        Graph l = Graph::New("ACTIONS");
        l.MutableOut() = std::move(actions);
        e.MutableOut().push_back(l);
      }
      // Each event is annotated against one shared set of annotations, and only when a risk
      // context exists.
      if (risk) risk->Risk(e, &shared);
      list.MutableOut().push_back(e);
    }
    // The block is pushed in reverse so its first event is taken next.
    for (auto it = block.rbegin(); it != block.rend(); ++it) pending.push_back(idOf(*it));
  }
  return list;
}

Graph Navigator::recurseDown(std::string_view id, std::string_view rel, int depth) {
  Graph list = Graph::New();
  if (id.empty()) return list;
  // Two symbols: the first for the first level, the second below it.
  std::string first(rel), deeper(rel);
  {
    // Code points are counted by their lead bytes, any byte not of the form 10xxxxxx. With exactly
    // two, the first reads the first level and the second reads every deeper one; with any other
    // count, both are the whole relation.
    std::vector<size_t> starts;
    for (size_t i = 0; i < rel.size(); ++i)
      if ((static_cast<unsigned char>(rel[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() == 2) {
      first = rel.substr(0, starts[1]);
      deeper = rel.substr(starts[1]);
    }
  }
  // A node already on the path is listed once more but not followed; a node listed before
  // is listed again, marked, without its subtree.
  walkTree(
      std::string(id),
      [&](const std::string& node, int level) {
        std::vector<Graph> nodes = down(node, level == 0 ? first : deeper);
        // Their own nodes, unless the walk stops at their level.
        if (depth <= 0 || level < depth) prefetch(Dir::kDown, deeper, nodes);
        return nodes;
      },
      [&](const Graph& n, const std::string& upper, int level) {
        setField(n, "_upperId", upper);
        setField(n, "_indent", level);
        list.MutableOut().push_back(n);
        // An empty id stops the walk below n once n lies deeper than depth; a depth <= 0 never
        // stops it.
        return depth > 0 && level + 1 > depth ? std::string() : idOf(n);
      },
      [](const Graph& n) { setField(n, kRepeated, 1); });
  return list;
}

}  // namespace divore2::internal
