// Reading records and removing history.
#include <unordered_set>

#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"

namespace divore2 {

using internal::Connection;
using qarn::Graph;

namespace {

// Failure handlers for the reads and writes below: logNull yields a null graph, logEmpty an empty
// list, logOnly nothing, while logged and logFailure return a failing Status carrying the same
// text.
Graph logNull(const std::string& error) {
  QLOG(error);
  return {};
}

Graph logEmpty(const std::string& error) {
  QLOG(error);
  return internal::emptyList();
}

void logOnly(const std::string& error) { QLOG(error); }

Status logged(const qarn::Error& e) {
  QLOG(e.text);
  return e;
}

Status logFailure(const std::string& error) { return logged(qarn::Error{error}); }

// The records of uids in order; a uid without a stored revision gives an entry without
// fields.
Graph revisionList(Connection& c, const internal::Rows& uids) {
  // A null getUid result still takes its slot through addEmptyEntry, so entry i always matches uid
  // row i.
  Graph list = internal::emptyList();
  for (const auto& row : uids.rows) {
    Graph r = internal::getUid(c, row[0]);
    if (r) {
      list.MutableOut().push_back(r);
    } else {
      internal::addEmptyEntry(list);
    }
  }
  return list;
}

}  // namespace

// An empty id returns a null graph at once, before any read.
Graph RecordView::GetId(std::string_view id) {
  if (id.empty()) return {};
  return s_->readOne([&](Connection& c) { return internal::getId(c, id); }, logNull);
}

Graph RecordView::GetUid(std::string_view uid) {
  return s_->readOne([&](Connection& c) { return internal::getUid(c, uid); }, logNull);
}

Graph RecordView::GetCode(std::string_view code) {
  if (code.empty()) return {};
  return s_->read(
      [&](Connection& c) -> Graph {
        // Only the first row with this x0 is used; a failed select passes an empty uid to getUid.
        auto uid = internal::selectText(c, "select uid from current where x0 = ?1 limit 1", code);
        auto r = internal::getUid(c, uid.ok() ? uid.value : std::string());
        // The result's this becomes the node id from its id field, matching what GetId gives for
        // the same node.
        if (r) r.SetThis(qarn::Value(r.Node("id").String()));
        return r;
      },
      logNull);
}

namespace {

qarn::Result<internal::Rows> bindAndCollect(internal::Stmt& st,
                                            const std::vector<std::string>& values) {
  // Fails before binding anything when the count of parameters in the statement differs from the
  // values given; values then bind to positions 1, 2 and so on, in order.
  if (st.parameterCount() != static_cast<int>(values.size()))
    return qarn::Error{
        qarn::Sprintf("expected %d arguments, got %d", st.parameterCount(), values.size())};
  for (size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
  return internal::collectRows(st);
}

constexpr const char* kNotARead = "Query runs only statements that read rows: ";

// The rows of a page statement, its values bound in order. Only a statement that reads
// rows runs: a page's writes would bypass the saves (tombstones, the fixed nodes).
qarn::Result<internal::Rows> pageRows(Connection& c, std::string_view sql,
                                      const std::vector<std::string>& values) {
  // A prepare failure, such as a syntax error, is returned as it is.
  auto st = c.prepare(sql);
  if (!st.ok()) return *st.error;
  // Transaction control and ATTACH count as read-only but return no rows.
  if (!st.value.readOnly() || st.value.columnCount() == 0)
    return qarn::Error{kNotARead + std::string(sql)};
  return bindAndCollect(st.value, values);
}

}  // namespace

Graph RecordView::Query(std::string_view statement, qarn::VarTexts values) {
  return s_->read(
      [&](Connection& c) -> Graph {
        Graph list = internal::emptyList();
        auto rows = pageRows(c, statement, values.items);
        if (!rows.ok()) {
          // The engine's own failures fail the read, which logs them.
          if (!c.failed()) QLOG(rows.errorText());
          return list;
        }
        const auto& cols = rows.value.columns;
        // If several columns are named id, the last one wins, because the loop keeps overwriting
        // idCol.
        int idCol = -1;
        for (size_t i = 0; i < cols.size(); ++i)
          if (cols[i] == "id") idCol = static_cast<int>(i);
        if (idCol < 0) {
          QLOGF("Query returns no id's: %s\n", statement);
          return list;
        }
        for (const auto& row : rows.value.rows) {
          // Each row's id is read as a full record; attachColumns then adds the row's columns, and
          // QueryAttachesColumnsAndBindsValues expects the record's own x1 to win over a column of
          // that name.
          Graph r = internal::getId(c, row[static_cast<size_t>(idCol)]);
          if (!r) {
            internal::addEmptyEntry(list);
            continue;
          }
          internal::attachColumns(r, cols, row);
          list.MutableOut().push_back(r);
        }
        return list;
      },
      logEmpty);
}

Graph RecordView::Revisions(std::string_view id) {
  return s_->read(
      [&](Connection& c) -> Graph {
        // Saves within one millisecond are ordered by the revision counter.
        auto uids = internal::selectTexts(
            c, "select uid from id where id = ?1 order by time desc, oid desc", {id});
        if (!uids.ok()) return logEmpty(uids.errorText());
        return revisionList(c, uids.value);
      },
      logEmpty);
}

Graph RecordView::GetIdAtTime(std::string_view id, std::string_view t) {
  int64_t at;
  // t must be a whole number in the units of the id table's time column; otherwise a log line and
  // a null graph, with no read.
  if (!qarn::ParseInt64(t, &at)) {
    QLOG("GetIdAtTime", id, "time is not a number:", t);
    return {};
  }
  return s_->read(
      [&](Connection& c) -> Graph {
        auto st = c.prepare(
            "select uid from id where id = ?1 and time <= ?2 order by time desc, oid desc limit 1");
        if (!st.ok()) return logNull(st.errorText());
        st.value.bind(1, id).bind(2, at);
        auto rows = internal::collectRows(st.value);
        // The newest revision at or before t wins; with no such row, getUid gets an empty uid.
        std::string uid = rows.ok() && !rows.value.rows.empty() ? rows.value.rows[0][0] : "";
        return internal::getUid(c, uid);
      },
      logNull);
}

// ---- maintenance: each statement is a transaction of its own on the writer

Status Db::Clean(std::string_view user) {
  // The admin check must pass before anything is written; the id rows and then the log rows of
  // every uid that is no longer current are deleted, leaving only the live revision of each node.
  if (qarn::Status e = needAdmin(user); !e.ok()) return e;
  return s_->write(
      [&](Connection& c) -> Status {
        if (qarn::Status e = internal::execute(
                c, "delete from id where uid not in (select uid from current)", {}); !e.ok())
          return logged(*e.error());
        if (qarn::Status e = internal::execute(
                c, "delete from log where uid not in (select uid from current)", {}); !e.ok())
          return logged(*e.error());
        return std::nullopt;
      },
      logFailure);
}

Status Db::CleanId(std::string_view id, std::string_view user) {
  if (qarn::Status e = needAdmin(user); !e.ok()) return e;
  return s_->write(
      [&](Connection& c) -> Status {
        // The log rows go first because their delete finds its uids through the id table; in the
        // other order, those uids would no longer be found there.
        if (qarn::Status e = internal::execute(c,
                                       "delete from log where uid in (select uid from id where "
                                       "id = ?1) and uid not in (select uid from current where "
                                       "id = ?1)",
                                       {id}); !e.ok())
          return logged(*e.error());
        if (qarn::Status e = internal::execute(c,
                                       "delete from id where id = ?1 and uid not in (select uid "
                                       "from current where id = ?1)",
                                       {id}); !e.ok())
          return logged(*e.error());
        return std::nullopt;
      },
      logFailure);
}

void Db::DebugOrphans() {
  s_->write(
      [&](Connection& c) {
        // Reads every current row first, then deletes each row whose in or out names neither a
        // live id nor a uid in the log.
        auto rows = internal::selectTexts(c, "select id, uid, \"in\", out from current", {});
        if (!rows.ok()) {
          QLOG(rows.errorText());
          return;
        }
        std::unordered_set<std::string> live;
        for (const auto& r : rows.value.rows) live.insert(r[0]);
        // A signature's in names the signed revision's uid, which is no node id.
        auto missing = [&](const std::string& ref) {
          // An empty reference counts as present, and a reference found through selectText in the
          // log also counts as present.
          if (ref.empty() || live.count(ref)) return false;
          return !internal::selectText(c, "select uid from log where uid = ?1", ref).ok();
        };
        for (const auto& r : rows.value.rows) {
          if (!missing(r[2]) && !missing(r[3])) continue;
          // A failed delete is logged and the loop goes on; the tag words are dropped only after
          // the delete succeeds.
          if (qarn::Status e = internal::execute(c, "delete from current where id = ?1", {r[0]}); !e.ok())
            QLOG(e.errorText());
          else if (qarn::Status d = internal::dropTagWords(c, r[0]); !d.ok())
            QLOG(d.errorText());
        }
      },
      logOnly);
}

}  // namespace divore2
