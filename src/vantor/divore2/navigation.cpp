// Relations and navigation: one-step views, the tree walk, types, collecting walks, type
// links from codes, and the status tests on tags.
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>

#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"
#include "vantor/risk/risk.h"
#include "vantor/strings/text.h"

namespace divore2 {

namespace internal {

std::string stepStatement(Dir dir, size_t rels, bool byKind, std::string_view order) {
  const bool down = dir == Dir::kDown;
  const std::string from = down ? "\"in\"" : "out";
  int next = 1;
  std::string s;
  if (rels == 0) {
    s = "select c1." + from + ", c1.id, '', c1.x1, c1.uid from current c1 where c1." + from +
        " in (?" + std::to_string(next++) + ")";
  } else {
    // The link's relation, node and id come from its partial index (the term on `from`
    // that its condition needs), the neighbour's uid and title from current_id. Without an
    // order the planner would take current_in for the order of saving and read each link's
    // row; its partial index and a sort of the step's rows cost less.
    s = "select l." + from + ", c1.id, l.id, c1.x1, c1.uid" + (rels > 1 ? ", l.y" : "") +
        " from current l indexed by " + (down ? "current_in_step" : "current_out_step") +
        " join current c1 indexed by current_id on c1.id = l." + (down ? "out" : "\"in\"") +
        " where +l.y in (";
    for (size_t i = 0; i < rels; ++i) s += (i ? ", ?" : "?") + std::to_string(next++);
    s += ") and l." + from + " in (?" + std::to_string(next++) + ") and l." + from + " > ''";
  }
  if (byKind) s += " and +c1.y = ?" + std::to_string(next++);
  // Links of equal order in the order of their saving.
  std::string keys(order);
  if (rels > 0) keys += keys.empty() ? "l.rowid" : ", l.rowid";
  return keys.empty() ? s : s + " order by " + keys;
}

std::string linkStatement(Dir dir, size_t rels) {
  const bool down = dir == Dir::kDown;
  const std::string from = down ? "\"in\"" : "out";
  int next = 1;
  std::string s = std::string("select l.") + (down ? "out" : "\"in\"") +
                  ", l.id, l.rowid, l.y from current l indexed by " +
                  (down ? "current_in_step" : "current_out_step") + " where +l.y in (";
  for (size_t i = 0; i < rels; ++i) s += (i ? ", ?" : "?") + std::to_string(next++);
  return s + ") and l." + from + " in (?" + std::to_string(next++) + ") and l." + from + " > ''";
}

}  // namespace internal

using internal::Connection;
using internal::Dir;
using internal::field;
using internal::Navigator;
using qarn::Graph;

namespace {

Graph logEmptyList(const std::string& error) {
  QLOG(error);
  return internal::emptyList();
}

Graph logEmptyNamed(const std::string& error, const char* name) {
  QLOG(error);
  return Graph::New(name);
}

// A row of stepStatement with the text of its revision.
struct StepRow {
  std::string id, uid, linkId, rel;
  bool revision = false;  // the row names one (a uid, not null)
  internal::RevisionTexts::Text text;
};

// Id lists of the read of texts are padded to these sizes, so that three statement texts
// serve every step.
constexpr size_t kTextBatches[] = {8, 64, 512};

// Takes the texts of the rows' revisions from `texts`, those it does not hold from log in
// batches. False when log lacks one that a row names.
bool takeTexts(Connection& c, internal::RevisionTexts& texts, std::vector<StepRow>& rows) {
  std::vector<StepRow*> missing;
  for (StepRow& r : rows) {
    if (!r.revision || r.id.empty()) continue;
    r.text = texts.find(r.uid);
    if (!r.text) missing.push_back(&r);
  }
  bool all = true;
  for (size_t from = 0; from < missing.size();) {
    const size_t n = std::min(missing.size() - from, kTextBatches[std::size(kTextBatches) - 1]);
    size_t size = 0;
    for (size_t b : kTextBatches)
      if (!size && b >= n) size = b;
    std::string sql = "select uid, data from log where uid in (";
    for (size_t i = 0; i < size; ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 1);
    sql += ")";
    auto st = c.prepare(sql);
    if (!st.ok()) return false;
    // The padding repeats the last uid.
    for (size_t i = 0; i < size; ++i)
      st.value.bind(static_cast<int>(i + 1), missing[from + std::min(i, n - 1)]->uid);
    std::unordered_map<std::string_view, StepRow*> wanted;
    for (size_t i = from; i < from + n; ++i) wanted.emplace(missing[i]->uid, missing[i]);
    int rc;
    while ((rc = st.value.step()) == SQLITE_ROW) {
      auto it = wanted.find(st.value.columnText(0));
      if (it == wanted.end()) continue;
      auto text = std::make_shared<const std::string>(st.value.columnText(1));
      texts.keep(it->first, text);
      it->second->text = std::move(text);
    }
    if (rc != SQLITE_DONE) return false;
    // Rows of one node listed twice share their uid.
    for (size_t i = from; i < from + n; ++i) {
      StepRow& r = *missing[i];
      if (!r.text) r.text = wanted.find(r.uid)->second->text;
      if (!r.text) all = false;
    }
    from += n;
  }
  return all;
}

// What stepStatement gives for links over `rels` ordered by nothing or by title, read
// through the node rows the reader keeps (Store::nodeRows) for a step it read before in the
// same state of the file. Not `served` when the state is another (then the reader keeps
// nothing of the earlier one), a node is not kept or a title is no text (SQLite's order of
// other values is not repeated here): the statement of the step reads it then.
struct KeptStep {
  bool served = false;
  std::optional<std::vector<StepRow>> rows;
};

// The reader's data version as the snapshot that `c` holds open sees the file.
std::optional<unsigned> snapshotVersion(Connection& c) {
  unsigned version = 0;
  if (sqlite3_file_control(c.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
    return std::nullopt;
  return version;
}

// Starts the kept rows again for `version` when they are of another state of the file.
bool keptFor(internal::Store::NodeRows& kept, std::optional<unsigned> version) {
  if (!version) return false;
  if (*version != kept.version) {
    kept.rows.clear();
    kept.steps.clear();
    kept.version = *version;
  }
  return true;
}

KeptStep keptStepRows(Connection& c, internal::Store::NodeRows& kept, Dir dir,
                      std::string_view id, const std::vector<std::string_view>& rels,
                      bool byTitle) {
  auto links = c.prepare(internal::linkStatement(dir, rels.size()));
  if (!links.ok()) return {true, std::nullopt};
  int p = 1;
  for (std::string_view rel : rels) links.value.bind(p++, rel);
  links.value.bind(p++, id);
  struct Found {
    StepRow row;
    std::string_view title;
    bool titleNull;
    int64_t order;  // the link's row number
  };
  std::vector<Found> found;
  bool first = true;
  int rc;
  while ((rc = links.value.step()) == SQLITE_ROW) {
    // The statement holds its snapshot until its last row: the version is the one of what
    // it reads.
    if (first) {
      first = false;
      const unsigned before = kept.version;
      if (!keptFor(kept, snapshotVersion(c)) || kept.version != before) return {};
    }
    const std::string_view node = links.value.columnText(0);
    auto it = kept.rows.find(node);
    if (it == kept.rows.end()) return {};
    const internal::Store::NodeRow& n = it->second;
    if (byTitle && !n.titleText) return {};
    Found& f = found.emplace_back();
    f.row.id = node;
    f.row.linkId = links.value.columnText(1);
    f.row.revision = n.revision;
    f.row.uid = n.uid;
    if (rels.size() > 1) f.row.rel = links.value.columnText(3);
    f.title = n.title;
    f.titleNull = n.titleNull;
    f.order = links.value.columnInt64(2);
  }
  if (rc != SQLITE_DONE) return {true, std::nullopt};
  // As SQLite orders them: null titles first, texts by their bytes, then the links' rows.
  std::sort(found.begin(), found.end(), [byTitle](const Found& a, const Found& b) {
    if (byTitle) {
      if (a.titleNull != b.titleNull) return a.titleNull;
      if (const int cmp = a.title.compare(b.title); cmp != 0) return cmp < 0;
    }
    return a.order < b.order;
  });
  KeptStep step{true, std::vector<StepRow>()};
  step.rows->reserve(found.size());
  for (Found& f : found) step.rows->push_back(std::move(f.row));
  return step;
}

// The rows of one step from `id` over `rels` (none: the nodes' own column) and their texts,
// all as one snapshot of the file; none when a statement failed (the read fails).
std::optional<std::vector<StepRow>> stepRows(internal::Store& s, Connection& c, Dir dir,
                                             std::string_view id,
                                             const std::vector<std::string_view>& rels,
                                             std::string_view kind, const std::string& column) {
  // Steps over links of any kind of node in no order or by title (the pages' lists).
  internal::Store::NodeRows* kept = rels.empty() || !kind.empty() ||
                                            (!column.empty() && column != "c1.x1")
                                        ? nullptr
                                        : s.nodeRows(c);
  std::string step;
  if (kept) {
    step.push_back(static_cast<char>(dir));
    step += id;
    for (std::string_view rel : rels) step.append(1, '\0').append(rel);
  }
  auto read = [&]() -> std::optional<std::vector<StepRow>> {
    if (kept && kept->steps.count(step)) {
      KeptStep keptStep = keptStepRows(c, *kept, dir, id, rels, !column.empty());
      if (keptStep.served) return std::move(keptStep.rows);
    }
    auto st = c.prepare(internal::stepStatement(dir, rels.size(), !kind.empty(), column));
    if (!st.ok()) return std::nullopt;
    int p = 1;
    for (std::string_view rel : rels) st.value.bind(p++, rel);
    st.value.bind(p++, id);
    if (!kind.empty()) st.value.bind(p++, kind);
    std::vector<StepRow> rows;
    // The node rows this state of the file holds, for the next step from here.
    bool keep = kept != nullptr;
    int rc;
    while ((rc = st.value.step()) == SQLITE_ROW) {
      StepRow& r = rows.emplace_back();
      r.id = st.value.columnText(1);
      r.linkId = st.value.columnText(2);
      r.revision = !st.value.columnIsNull(4);
      r.uid = st.value.columnText(4);
      if (rels.size() > 1) r.rel = st.value.columnText(5);
      if (keep && rows.size() == 1) keep = keptFor(*kept, snapshotVersion(c));
      if (!keep) continue;
      if (kept->rows.size() >= internal::Store::kNodeRows) {
        kept->rows.clear();
        kept->steps.clear();
      }
      internal::Store::NodeRow& n = kept->rows[r.id];
      n.revision = r.revision;
      n.uid = r.uid;
      const int titleType = st.value.columnType(3);
      n.titleNull = titleType == SQLITE_NULL;
      n.titleText = n.titleNull || titleType == SQLITE_TEXT;
      n.title = st.value.columnText(3);
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    // A step without links is read by its statement each time: no snapshot told its state.
    if (keep && !rows.empty()) {
      if (kept->steps.size() >= internal::Store::kNodeRows) kept->steps.clear();
      kept->steps.insert(step);
    }
    return rows;
  };
  auto rows = read();
  if (!rows) return rows;
  if (takeTexts(c, s.revisionTexts(), *rows) || c.inTransaction()) return rows;
  // Outside a transaction the texts were read from a later snapshot than the rows, which
  // may have lost a revision since: both again in one.
  if (c.run("begin;")) return std::nullopt;
  rows = read();
  if (rows) takeTexts(c, s.revisionTexts(), *rows);
  c.run("rollback;");
  return rows;
}

// Appends the record of a step's row to `list`, an entry without fields when it has no id
// or no stored revision; a record gets its link's id (`withLink`) unless it has one.
void addStepRecord(const Graph& list, const StepRow& row, bool withLink) {
  if (row.id.empty() || !row.text) {
    internal::addEmptyEntry(list);
    return;
  }
  Graph r = internal::parseRecord(*row.text, row.id);
  list.MutableOut().push_back(r);
  if (withLink && !r.Node("_linkId")) r.Add("_linkId").Add(row.linkId);
}

// One step from `id`, as RelatedDown and RelatedUp define it; `kind` (bound) keeps only
// nodes of that kind.
Graph relatedList(internal::Store& s, Connection& c, Dir dir, std::string_view id,
                  std::string_view rel, std::string_view kind, std::string_view order) {
  Graph list = internal::emptyList();
  if (id.empty()) return list;
  std::string column;
  if (!order.empty()) {
    column = internal::orderColumn(order);
    if (column.empty()) {
      QLOGF("Related %s: order %q is no column of current", id, order);
      return list;
    }
  }
  std::vector<std::string_view> rels;
  if (!rel.empty()) rels.push_back(rel);
  // A failure fails the whole read (Store::read), which logs it.
  auto rows = stepRows(s, c, dir, id, rels, kind, column);
  if (!rows) return list;
  for (const StepRow& r : *rows) addStepRecord(list, r, !rel.empty());
  return list;
}

// RelatedDown and RelatedUp as pages call them.
Graph pageRelated(internal::Store& s, Dir dir, std::string_view id, std::string_view rel,
                  std::string_view cond, std::string_view order) {
  // Conditions are SQL text; only the store's own code may add one (SidebarDocs).
  if (!cond.empty()) {
    QLOGF("Related %s: conditions are not accepted: %q", id, cond);
    return internal::emptyList();
  }
  return s.readOne([&](Connection& c) { return relatedList(s, c, dir, id, rel, "", order); },
                   logEmptyList);
}

}  // namespace

Graph NavigationView::RelatedDown(std::string_view id, std::string_view rel, std::string_view cond,
                      std::string_view order) {
  return pageRelated(*s_, Dir::kDown, id, rel, cond, order);
}

Graph NavigationView::RelatedUp(std::string_view id, std::string_view rel, std::string_view cond,
                    std::string_view order) {
  return pageRelated(*s_, Dir::kUp, id, rel, cond, order);
}

Graph NavigationView::Components(std::string_view id) {
  return RelatedDown(id, internal::kComponent, "", "x1");
}
Graph NavigationView::Actions(std::string_view id) { return RelatedDown(id, internal::kAction, "", "x1"); }
Graph NavigationView::Outcomes(std::string_view id) { return RelatedDown(id, internal::kOutcome, "", "x1"); }
Graph NavigationView::Instances(std::string_view id) { return RelatedDown(id, internal::kTypeOf, "", "x1"); }
Graph NavigationView::SidebarItems(std::string_view id) { return RelatedDown(id, internal::kPlain, "", "x1"); }
Graph NavigationView::EventsUp(std::string_view id) { return RelatedUp(id, internal::kEffect, "", "x1"); }
Graph NavigationView::Types(std::string_view id) { return RelatedUp(id, internal::kTypeOf, "", "x1"); }

Graph NavigationView::SidebarDocs(std::string_view id) {
  return s_->read(
      [&](Connection& c) { return relatedList(*s_, c, Dir::kDown, id, internal::kPlain, "i", "x1"); },
      logEmptyList);
}

Graph NavigationView::Events(std::string_view id) {
  return s_->read(
      [&](Connection& c) {
        // Both relations in one statement, split by relation in the order of titles: a
        // statement reads all the links of the item, whichever relation it keeps.
        Graph effects = internal::emptyList(), events = internal::emptyList();
        if (id.empty()) return effects;
        auto rows = stepRows(*s_, c, Dir::kDown, id, {internal::kEffect, internal::kEvent}, "",
                             "c1.x1");
        if (!rows) return internal::emptyList();
        for (const StepRow& r : *rows)
          addStepRecord(r.rel == internal::kEffect ? effects : events, r, true);
        for (const Graph& e : events.Out()) effects.MutableOut().push_back(e);
        return effects;
      },
      logEmptyList);
}

Graph NavigationView::RecurseDown(std::string_view id, std::string_view rel, int depth) {
  return s_->read([&](Connection& c) { return Navigator(c).recurseDown(id, rel, depth); },
                  [](const std::string& e) {
                    QLOG(e);
                    return Graph::New();
                  });
}

// ---- types

Graph NavigationView::AddTypes(const Graph& item) {
  return s_->read([&](Connection& c) { return Navigator(c).addTypes(item); },
                  [](const std::string& e) { return logEmptyNamed(e, "_types"); });
}

Graph NavigationView::GetTypes(std::string_view id) {
  return s_->read([&](Connection& c) { return Navigator(c).getTypes(id); },
                  [](const std::string& e) { return logEmptyNamed(e, "_types"); });
}

bool NavigationView::IsInstanceOf(const Graph& i, const Graph& t) {
  return s_->read([&](Connection& c) { return Navigator(c).isInstanceOf(i, t); },
                  [](const std::string& e) {
                    QLOG(e);
                    return false;
                  });
}

bool NavigationView::Implements(const Graph& i, const Graph& t) {
  return s_->read([&](Connection& c) { return Navigator(c).implements(i, t); },
                  [](const std::string& e) {
                    QLOG(e);
                    return false;
                  });
}

std::vector<Graph> NavigationView::InstancesInList(std::string_view typeId, const Graph& list) {
  return s_->read([&](Connection& c) { return Navigator(c).instancesInList(typeId, list); },
                  [](const std::string& e) {
                    QLOG(e);
                    return std::vector<Graph>{};
                  });
}

std::vector<Graph> NavigationView::InstancesAndSiblings(const Graph& upper, const Graph& list) {
  return s_->read([&](Connection& c) { return Navigator(c).instancesAndSiblings(upper, list); },
                  [](const std::string& e) {
                    QLOG(e);
                    return std::vector<Graph>{};
                  });
}

// ---- collecting walks

namespace {

// A collecting walk into the caller's list; after a failed read the list is as it was.
template <class Walk>
void collectInto(internal::Store& s, const Graph& list, Walk&& walk) {
  if (!list) return;
  qarn::ChildList before = list.Out();
  s.read([&](Connection& c) { walk(Navigator(c)); },
         [&](const std::string& e) {
           QLOG(e);
           list.MutableOut() = std::move(before);
         });
}

}  // namespace

void NavigationView::AddActions(std::string_view id, const Graph& list, bool root) {
  collectInto(*s_, list, [&](Navigator&& nav) { nav.addActions(id, list, root, false); });
}

void NavigationView::AddActionsWithTypes(std::string_view id, const Graph& list, bool root) {
  collectInto(*s_, list, [&](Navigator&& nav) { nav.addActions(id, list, root, true); });
}

void NavigationView::AddAllActions(std::string_view id, const Graph& list) {
  collectInto(*s_, list, [&](Navigator&& nav) { nav.addAllActions(id, list); });
}

void NavigationView::AddOutcomes(std::string_view id, const Graph& list) {
  collectInto(*s_, list, [&](Navigator&& nav) { nav.addOutcomes(id, list); });
}

void NavigationView::AddAllOutcomes(std::string_view id, const Graph& list) { AddOutcomes(id, list); }

Graph NavigationView::ActionList(std::string_view id, bool comps) {
  return s_->read([&](Connection& c) { return Navigator(c).actionList(id, comps); },
                  [](const std::string& e) { return logEmptyNamed(e, "ACTIONS"); });
}

Graph NavigationView::EventList(std::string_view id) {
  return s_->read([&](Connection& c) { return Navigator(c).eventList(id); },
                  [](const std::string& e) { return logEmptyNamed(e, "EVENTS"); });
}

// ---- type links from codes

Graph Db::newNode(std::string_view id, std::string_view link, std::string_view x0,
                  std::string_view x1, std::string_view y) {
  Graph rec = Graph::New();
  rec.MutableOut() = {field("y", y), field("x1", x1), field("x0", x0)};
  // A link to a node that was not saved would point at nothing.
  if (qarn::Status e = Add(rec); !e.ok()) {
    QLOG("newNode", x1, "not saved:", e.errorText());
    return {};
  }
  if (qarn::Status e = Add(internal::linkRecord(link, id, rec.Node("id").String())); !e.ok()) QLOG("newNode", x1, "link not saved:", e.errorText());
  return rec;
}

Status Db::SetTypesFromCodes(std::string_view id, std::string_view codes, std::string_view y) {
  if (id.empty()) return std::nullopt;
  std::string text(codes);
  for (char& ch : text)
    if (ch == ',') ch = ' ';
  RecordView records(*this);
  Graph master = records.GetCode("types");
  for (std::string_view code : vantor::strings::Fields(text)) {
    Graph type = records.GetCode(code);
    if (!type) {
      if (!master) master = newNode("1", internal::kPlain, "types", "Types", "i");
      if (!master) continue;
      type = newNode(master.Node("id").String(), internal::kPlain, code, code, y);
      if (!type) continue;
    }
    if (qarn::Status e = Add(internal::linkRecord(internal::kTypeOf, type.Node("id").String(), id)); !e.ok()) QLOG("SetTypesFromCodes", id, code, "not linked:", e.errorText());
  }
  return std::nullopt;
}

// ---- status tests on tags

std::string NavigationView::ItemStatus(const Graph& record) const { return vantor::risk::itemStatus(record); }

bool NavigationView::ItemOff(const Graph& record) const { return internal::itemOff(record); }

}  // namespace divore2
