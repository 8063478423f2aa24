#include "vantor/divore2/internal/store.h"

#include <sqlite3.h>

#include <chrono>

#include "qarn/logging.h"
#include "qarn/text.h"

namespace divore2::internal {

namespace {

// As many readers as the server has handler threads at most. Idle ones are kept for as
// many clients as a busy server has at once: a reader made anew parses the schema and
// prepares every statement again (at 64 clients with 16 kept, that was a third of a page's
// store time).
constexpr size_t kMaxReaders = 256;
constexpr size_t kIdleReaders = 64;
// Every reader reads the file through one map of it in the process (the shared map of
// vantor/sqlite): a page is taken from the kernel's cache of the file where it lies, not
// copied by a read call into the reader's page cache, and counts once in the process
// however many readers touched it (each reader's own map counted it once more: 64 readers
// of a 140 MB file showed 9 GB resident). A heavy read of a 10,000-item store took 20%
// less time than through read calls. The map covers the stores of 100,000 records: past
// its end every page is a read call, and one navigation step at that size took four times
// what it takes at 1,000 records with a 32 MiB map. The page cache holds what the map does
// not serve: the first page and the pages of the write-ahead log.
constexpr int64_t kReaderMapBytes = int64_t{256} << 20;
constexpr int kReaderCacheKiB = 4096;
// An idle reader whose page cache a large read filled gives it back: sixteen worksheets at
// once left a full cache in every reader they used. A light read (an item page) keeps its
// pages for the next. The last large read of a burst gives back the process's entries of
// the map (its pages stay in the kernel's cache of the file), which held most of the file.
constexpr int kIdleCacheBytes = 1 << 20;

}  // namespace

thread_local Store::InUse Store::inUse_;

Store::Store(std::string file, std::unique_ptr<Connection> writer)
    : file_(std::move(file)), writer_(std::move(writer)) {}

Store::~Store() { close(); }

int64_t Store::nowMs() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Store::close() {
  {
    std::lock_guard<std::mutex> g(saveMu_);
    writer_.reset();
  }
  std::lock_guard<std::mutex> g(poolMu_);
  closed_ = true;
  open_ -= idle_.size();
  for (const auto& c : idle_) forgetKept(c.get());
  idle_.clear();
  poolFree_.notify_all();
}

size_t Store::readersInUse() {
  std::lock_guard<std::mutex> g(poolMu_);
  return open_ - idle_.size();
}

size_t Store::readersOpen() {
  std::lock_guard<std::mutex> g(poolMu_);
  return open_;
}

Store::Lease::~Lease() {
  if (!store) return;
  inUse_ = previous;
  if (pooled) store->giveBack(conn, large);
  if (locked) store->saveMu_.unlock();
}

void Store::lease(bool writer, Lease& l, bool large) {
  l.store = this;
  l.previous = inUse_;
  if (inUse_.store == this && (inUse_.writer || !writer)) {
    // Nested in a read or write of this thread: the same connection.
    l.conn = inUse_.conn;
    return;
  }
  if (writer) {
    saveMu_.lock();
    l.locked = true;
    if (!writer_) {
      l.error = kClosed;
      return;
    }
    l.conn = writer_.get();
    inUse_ = {this, l.conn, true};
    return;
  }
  std::unique_lock<std::mutex> g(poolMu_);
  for (;;) {
    if (closed_) {
      l.error = kClosed;
      return;
    }
    // The reader used last: its pages are the likeliest to be at hand.
    if (!idle_.empty()) {
      l.conn = idle_.back().release();
      idle_.pop_back();
      break;
    }
    if (open_ < kMaxReaders) {
      ++open_;
      g.unlock();
      auto c = Connection::Open(file_, false, false, true);
      if (c.ok()) {
        c.value->exec(("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs) + ";").c_str());
        c.value->exec(("PRAGMA cache_size = -" + std::to_string(kReaderCacheKiB) + ";").c_str());
        c.value->exec(("PRAGMA mmap_size = " + std::to_string(kReaderMapBytes) + ";").c_str());
      }
      g.lock();
      if (!c.ok()) {
        --open_;
        poolFree_.notify_one();
        l.error = c.errorText();
        return;
      }
      l.conn = c.value.release();
      break;
    }
    poolFree_.wait(g);
  }
  l.pooled = true;
  l.large = large;
  if (large) ++largeReads_;
  inUse_ = {this, l.conn, false};
}

void Store::giveBack(Connection* c, bool large) {
  // Ends the read's snapshot; a connection that cannot end it is not kept.
  if (c->inTransaction()) c->run("rollback;");
  c->takeFailure();
  int used = 0, highest = 0;
  if (sqlite3_db_status(c->handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) == SQLITE_OK &&
      used > kIdleCacheBytes)
    sqlite3_db_release_memory(c->handle());
  if (large) {
    bool last = false;
    {
      std::lock_guard<std::mutex> g(poolMu_);
      last = --largeReads_ == 0;
    }
    // Before the reader is idle again, when no other thread uses it. A page another read
    // uses meanwhile is read from the kernel's cache again.
    if (last) c->releaseMappedPages();
  }
  std::lock_guard<std::mutex> g(poolMu_);
  if (closed_ || c->inTransaction() || idle_.size() >= kIdleReaders) {
    forgetKept(c);
    delete c;
    --open_;
  } else {
    idle_.emplace_back(c);
  }
  poolFree_.notify_one();
}

size_t Store::keptBytes(const KeptRows& rows) {
  size_t n = 0;
  for (const KeptRow& r : rows) n += r.id.size() + (r.data ? r.data->size() : 0);
  return n;
}

std::optional<int64_t> Store::dataVersion(Connection& c) {
  auto st = c.prepare("PRAGMA data_version");
  if (!st.ok() || st.value.step() != SQLITE_ROW) return std::nullopt;
  return st.value.columnInt64(0);
}

void Store::forgetKept(const Connection* c) {
  std::lock_guard<std::mutex> g(keptMu_);
  std::erase_if(kept_, [c](const auto& e) { return e.first.reader == c; });
  nodeRows_.erase(c);
}

Store::NodeRows* Store::nodeRows(const Connection& c) {
  if (inUse_.store != this || inUse_.writer || inUse_.conn != &c) return nullptr;
  std::lock_guard<std::mutex> g(keptMu_);
  std::unique_ptr<NodeRows>& rows = nodeRows_[&c];
  if (!rows) rows = std::make_unique<NodeRows>();
  return rows.get();
}

// ---- texts of revisions

RevisionTexts::Text RevisionTexts::find(std::string_view uid) {
  Shard& s = shard(uid);
  std::lock_guard<std::mutex> g(s.mu);
  if (auto it = s.young.find(uid); it != s.young.end()) return it->second;
  auto it = s.old.find(uid);
  if (it == s.old.end()) return nullptr;
  Text text = std::move(it->second);
  s.old.erase(it);
  put(s, uid, text);
  return text;
}

void RevisionTexts::keep(std::string_view uid, Text text) {
  if (!text || text->size() > kLargest) return;
  Shard& s = shard(uid);
  std::lock_guard<std::mutex> g(s.mu);
  if (s.young.find(uid) != s.young.end()) return;
  if (auto it = s.old.find(uid); it != s.old.end()) s.old.erase(it);
  put(s, uid, std::move(text));
}

void RevisionTexts::put(Shard& s, std::string_view uid, Text text) {
  s.youngBytes += kEntryBytes + uid.size() + text->size();
  s.young.emplace(uid, std::move(text));
  if (s.youngBytes <= kGenerationBytes) return;
  s.old = std::move(s.young);
  s.young = Map();
  s.youngBytes = 0;
}

// ---- statement helpers

namespace {

bool prepareBound(Connection& c, std::string_view sql, const std::vector<std::string_view>& params,
                  Stmt& out, std::string& error) {
  auto st = c.prepare(sql);
  if (!st.ok()) {
    error = st.errorText();
    return false;
  }
  out = std::move(st.value);
  for (size_t i = 0; i < params.size(); ++i) out.bind(static_cast<int>(i + 1), params[i]);
  return true;
}

}  // namespace

qarn::Result<Rows> selectTexts(Connection& c, std::string_view sql,
                               const std::vector<std::string_view>& params) {
  Stmt st;
  std::string error;
  if (!prepareBound(c, sql, params, st, error)) return qarn::Error{error};
  return collectRows(st);
}

qarn::Result<Rows> collectRows(Stmt& st) {
  Rows rows;
  int n = st.columnCount();
  rows.columns.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) rows.columns.emplace_back(st.columnName(i));
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.rows.emplace_back();
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) row.emplace_back(st.columnText(i));
  }
  if (rc != SQLITE_DONE) return qarn::Error{st.errorText()};
  return rows;
}

qarn::Result<std::string> selectText(Connection& c, std::string_view sql, std::string_view param) {
  Stmt st;
  std::string error;
  if (!prepareBound(c, sql, {param}, st, error)) return qarn::Error{error};
  int rc = st.step();
  if (rc == SQLITE_ROW) return std::string(st.columnText(0));
  if (rc == SQLITE_DONE) return qarn::Error{kNoRows};
  return qarn::Error{st.errorText()};
}

Status execute(Connection& c, std::string_view sql, const std::vector<std::string_view>& params) {
  Stmt st;
  std::string error;
  if (!prepareBound(c, sql, params, st, error)) return qarn::Error{error};
  if (!st.run()) return qarn::Error{st.errorText()};
  return std::nullopt;
}

// ---- tag words

namespace {

Status insertTagWords(Connection& c, std::string_view id, std::string_view tags) {
  for (size_t start = 0; start < tags.size();) {
    size_t end = tags.find(' ', start);
    if (end == std::string_view::npos) end = tags.size();
    if (end > start) {
      if (Status e = execute(c, "insert or ignore into tag_words(word, id) values(?1, ?2)",
                             {tags.substr(start, end - start), id});
          !e.ok())
        return e;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Status dropTagWords(Connection& c, std::string_view id) {
  return execute(c, "delete from tag_words where id = ?1", {id});
}

Status writeTagWords(Connection& c, std::string_view id, std::string_view tags) {
  if (Status e = dropTagWords(c, id); !e.ok()) return e;
  return insertTagWords(c, id, tags);
}

Status makeTagWords(Connection& c) {
  auto known = selectText(c, "select name from sqlite_master where type = 'table' and name = ?1",
                          "tag_words");
  if (known.ok()) return std::nullopt;
  if (known.errorText() != kNoRows) return known.error;
  Transaction tx(c);
  if (tx.beginError()) return tx.beginError();
  if (auto e = c.exec(kTagWordsTable)) return e;
  if (auto e = c.exec(kTagWordsIndex)) return e;
  auto st = c.prepare("select id, tags from current where tags <> ''");
  if (!st.ok()) return st.error;
  int rc;
  while ((rc = st.value.step()) == SQLITE_ROW) {
    if (Status e = insertTagWords(c, st.value.columnText(0), st.value.columnText(1)); !e.ok())
      return e;
  }
  if (rc != SQLITE_DONE) return qarn::Error{st.value.errorText()};
  return tx.commit();
}

// ---- records

qarn::Graph parseRecord(std::string_view data, std::string_view name) {
  qarn::Graph g = qarn::FromString(data);
  if (!name.empty()) g.SetThis(qarn::Value(name));
  return g;
}

void attachColumns(const qarn::Graph& record, const std::vector<std::string>& names,
                   const std::vector<std::string>& texts) {
  if (!record) return;
  for (size_t i = 0; i < names.size() && i < texts.size(); ++i) {
    if (record.Node(names[i])) continue;
    record.Add(names[i]).Add(texts[i]);
  }
}

qarn::Graph field(std::string_view name, std::string_view value) {
  qarn::Graph f = qarn::Graph::New(qarn::Value(name));
  f.Add(qarn::Value(value));
  return f;
}

qarn::Graph linkRecord(std::string_view y, std::string_view in, std::string_view out) {
  qarn::Graph l = qarn::Graph::New();
  l.MutableOut() = {field("y", y), field("in", in), field("out", out)};
  return l;
}

qarn::Graph emptyList() { return qarn::Graph::New("_"); }

void addEmptyEntry(const qarn::Graph& list) { list.MutableOut().push_back(qarn::Graph::New()); }

qarn::Graph addRecord(const qarn::Graph& list, std::string_view id, const Stmt& st,
                      int dataColumn) {
  if (id.empty() || st.columnIsNull(dataColumn)) {
    addEmptyEntry(list);
    return {};
  }
  qarn::Graph r = parseRecord(st.columnText(dataColumn), id);
  list.MutableOut().push_back(r);
  return r;
}

qarn::Graph getUid(Connection& c, std::string_view uid) {
  auto data = selectText(c, "select data from log where uid = ?1", uid);
  if (!data.ok()) {
    QLOG("GetUid", uid, data.errorText());
    return {};
  }
  return parseRecord(data.value, {});
}

namespace {

// The live revision in one statement; an id that is no live node may be a revision uid.
// The planner would take the primary key and read the table row (see relatedStatement).
constexpr std::string_view kLiveData =
    "select log.data from current indexed by current_id join log on "
    "log.uid = current.uid where current.id = ?1";
constexpr std::string_view kRevisionData = "select data from log where uid = ?1";

}  // namespace

qarn::Result<std::string> getIdData(Connection& c, std::string_view id) {
  if (id.empty()) return qarn::Error{kNoRows};
  auto data = selectText(c, kLiveData, id);
  if (!data.ok() && data.errorText() == kNoRows) data = selectText(c, kRevisionData, id);
  // Other failures fail the whole read, which logs them.
  if (!data.ok() && data.errorText() == kNoRows) QLOG("GetId", id, data.errorText());
  return data;
}

qarn::Graph getId(Connection& c, std::string_view id) {
  if (id.empty()) return {};
  // As getIdData, parsing the text where the statement holds it instead of a copy.
  auto st = c.prepare(kLiveData);
  if (!st.ok()) return {};
  st.value.bindUnowned(1, id);
  int rc = st.value.step();
  if (rc == SQLITE_ROW) return parseRecord(st.value.columnText(0), id);
  if (rc != SQLITE_DONE) return {};
  auto data = selectText(c, kRevisionData, id);
  if (!data.ok()) {
    if (data.errorText() == kNoRows) QLOG("GetId", id, data.errorText());
    return {};
  }
  return parseRecord(data.value, id);
}

}  // namespace divore2::internal
