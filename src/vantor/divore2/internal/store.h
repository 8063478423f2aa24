// Internals of Db shared by the store's .cpp files: the connections, the save lock, and
// the readers that turn rows into records.
//
// Connection rules: saves, maintenance and every other write run on the one writer
// connection under the save lock (Store::write). Reads take a reader from a pool as large
// as the server's handler threads (Store::read), so a short read never waits behind long
// ones. A thread already inside read or write of a store reuses its connection for nested
// calls, so reads inside a save see the save's own transaction, a write inside a write is a
// part of its transaction (a savepoint), and a nested read never waits for a second pooled
// connection.
//
// A read is one read transaction: every statement of a view sees the same snapshot of the
// file, and a statement that fails anywhere in it fails the whole read (its fail result),
// so no view presents part of its rows as the whole.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qarn/graph.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/sqlite.h"
#include "vantor/divore2/internal/text_hash.h"

namespace divore2::internal {

inline constexpr const char* kNoRows = "no rows in result set";
inline constexpr const char* kClosed = "database is closed";

// Rows of a statement as texts (null reads as empty).
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// Stored texts of revisions by uid, shared by every reader of a store. A revision's text
// never changes once saved (a save adds a revision under a new uid; upkeep only deletes
// revisions nothing refers to any more), so a text held here is never stale, whichever
// snapshot asks. A step over links reads the rows it needs from the indexes alone and takes
// the texts from here: at 100,000 nodes the seek into log, five levels of pages holding
// whole records, was two thirds of the step's cache misses. Bounded: two generations, the
// older one dropped when the younger is full; a text found in the older moves up.
// Thread-safe.
class RevisionTexts {
 public:
  using Text = std::shared_ptr<const std::string>;
  // The text of `uid`, null when not held.
  Text find(std::string_view uid);
  // Holds `text` as that of `uid` (not when it is large).
  void keep(std::string_view uid, Text text);

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kBytes = size_t{8} << 20;  // both generations of all shards
  static constexpr size_t kGenerationBytes = kBytes / kShards / 2;
  static constexpr size_t kLargest = size_t{16} << 10;
  // What an entry costs beside its uid and text: the map's node, the key's and the text's
  // blocks.
  static constexpr size_t kEntryBytes = 128;
  using Map = std::unordered_map<std::string, Text, TextHash, std::equal_to<>>;
  struct Shard {
    std::mutex mu;
    Map young, old;  // under mu
    size_t youngBytes = 0;
  };
  Shard& shard(std::string_view uid) { return shards_[TextHash{}(uid) % kShards]; }
  static void put(Shard& s, std::string_view uid, Text text);
  Shard shards_[kShards];
};

class Store {
 public:
  Store(std::string file, std::unique_ptr<Connection> writer);
  ~Store();

  const std::string& file() const { return file_; }
  int64_t nowMs() const;
  void setClock(std::function<int64_t()> nowMs) { clock_ = std::move(nowMs); }
  void close();
  // Readers leased by reads now, and readers open (tests).
  size_t readersInUse();
  size_t readersOpen();

  // Runs f(Connection&) on a reader (or the connection this thread already uses); without
  // a connection returns fail(error text).
  template <class F, class Fail>
  auto read(F&& f, Fail&& fail) {
    return readOn(false, f, fail);
  }
  // The same for a read of a whole subtree: when the last such read ends, the process gives
  // back its entries of the map of the file, since it would keep every page that such a read
  // touched (at 10,000 items the whole file, beside the heap of a burst of heavy pages).
  template <class F, class Fail>
  auto readLarge(F&& f, Fail&& fail) {
    return readOn(true, f, fail);
  }
  // The same for a read of one statement (and a fallback that reads immutable rows): the
  // statement is its own snapshot, so no transaction is begun and ended around it.
  template <class F, class Fail>
  auto readOne(F&& f, Fail&& fail) {
    Lease l;
    lease(false, l);
    if (!l.conn) return fail(l.error);
    if (!l.pooled) return f(*l.conn);
    auto result = f(*l.conn);
    if (auto e = l.conn->takeFailure()) return fail(e->text);
    return result;
  }
  // Rows of a light read that every page makes (the top menu), kept by each reader until
  // the file changes: each state of the file is read once per reader instead of on every
  // page. A row is a record's id and stored text (none: the row has no record).
  struct KeptRow {
    std::string id;
    std::optional<std::string> data;
  };
  using KeptRows = std::vector<KeptRow>;
  // The rows the reader kept under `key` for the file as this read sees it, else those of
  // f(Connection&) (none when it fails, or fail(error text)'s). The file's state is SQLite's
  // data version of the reader, which a commit of any other connection changes, in this
  // process or another. Inside a read or write of this thread nothing is kept or served:
  // a save's own transaction sees what no reader sees yet.
  template <class F, class Fail>
  std::optional<KeptRows> readKept(const std::string& key, F&& f, Fail&& fail) {
    if (inUse_.store == this) return f(*inUse_.conn);
    return read(
        [&](Connection& c) -> std::optional<KeptRows> {
          const std::optional<int64_t> version = dataVersion(c);
          if (version) {
            std::lock_guard<std::mutex> g(keptMu_);
            auto it = kept_.find({&c, key});
            if (it != kept_.end() && it->second.version == *version) return it->second.rows;
          }
          std::optional<KeptRows> rows = f(c);
          if (rows && version && keptBytes(*rows) <= kKeptBytes) {
            std::lock_guard<std::mutex> g(keptMu_);
            // Keys come from pages, some from requests: a bounded number is kept.
            if (kept_.size() >= kKeptEntries && !kept_.count({&c, key})) kept_.clear();
            kept_[{&c, key}] = {*version, *rows};
          }
          return rows;
        },
        fail);
  }

  RevisionTexts& revisionTexts() { return revisionTexts_; }
  // The rows of current_id a step reads of the nodes at the other end of its links, kept by
  // each reader for one state of the file: SQLite's data version of the file for that
  // connection, which every commit changes (any connection's, in this process or another),
  // read while the step's own statement holds its snapshot. A step from a node whose
  // neighbours were read in that state seeks only its links: at 100,000 nodes each seek into
  // current_id is four levels of pages against two at 1,000. A reader never writes, so its
  // snapshot is the file in that state; the writer's own changes before their commit are
  // not, and it keeps nothing. At most kNodeRows rows a reader, then they start again.
  struct NodeRow {
    bool revision = false;  // its uid is not null
    bool titleNull = false;
    bool titleText = false;  // its title is text or null (ordered here as SQLite orders them)
    std::string uid, title;
  };
  struct NodeRows {
    unsigned version = 0;
    // By node id, and the steps (direction, node, relations) whose nodes all are here.
    std::unordered_map<std::string, NodeRow, TextHash, std::equal_to<>> rows;
    std::unordered_set<std::string, TextHash, std::equal_to<>> steps;
  };
  static constexpr size_t kNodeRows = 2048;
  // The rows the reader this thread uses keeps; null inside a write (or outside any read).
  NodeRows* nodeRows(const Connection& c);

  // Runs f(Connection&) on the writer under the save lock.
  template <class F, class Fail>
  auto write(F&& f, Fail&& fail) {
    Lease l;
    lease(true, l);
    if (!l.conn) return fail(l.error);
    // A write reports its own failures.
    if (l.locked) l.conn->takeFailure();
    return f(*l.conn);
  }

 private:
  // read and readLarge.
  template <class F, class Fail>
  auto readOn(bool large, F&& f, Fail&& fail) {
    Lease l;
    lease(false, l, large);
    if (!l.conn) return fail(l.error);
    // Nested: the outer read or write judges the whole.
    if (!l.pooled) return f(*l.conn);
    if (auto e = l.conn->run("begin;")) return fail(e->text);
    if constexpr (std::is_void_v<decltype(f(*l.conn))>) {
      f(*l.conn);
      if (auto e = l.conn->takeFailure()) fail(e->text);
    } else {
      auto result = f(*l.conn);
      if (auto e = l.conn->takeFailure()) return fail(e->text);
      return result;
    }
  }
  // The connection a thread uses inside read or write.
  struct InUse {
    const Store* store = nullptr;
    Connection* conn = nullptr;
    bool writer = false;
  };
  // A connection in use by this thread; gives it back (and the save lock) when it ends.
  struct Lease {
    Store* store = nullptr;
    Connection* conn = nullptr;
    std::string error;
    bool pooled = false;  // a reader to give back to the pool
    bool locked = false;  // holds the save lock
    bool large = false;   // a pooled reader of readLarge
    InUse previous;       // what the thread used before this lease
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
  };
  void lease(bool writer, Lease& l, bool large = false);
  void giveBack(Connection* c, bool large);
  static thread_local InUse inUse_;

  std::string file_;
  std::function<int64_t()> clock_;

  std::mutex saveMu_;                    // the save lock
  std::unique_ptr<Connection> writer_;   // used only under saveMu_
  // At most 256 results (a reader and a key) of 64 KB each: menus, not lists of the store.
  static constexpr size_t kKeptEntries = 256;
  static constexpr size_t kKeptBytes = 64 << 10;
  static size_t keptBytes(const KeptRows& rows);
  // The reader's data version as its read sees the file; none when SQLite cannot tell.
  static std::optional<int64_t> dataVersion(Connection& c);
  // Drops what a reader kept, before it closes (another may come at its address).
  void forgetKept(const Connection* c);
  struct KeptKey {
    const Connection* reader;
    std::string key;
    bool operator==(const KeptKey&) const = default;
  };
  struct KeptKeyHash {
    size_t operator()(const KeptKey& k) const {
      return std::hash<std::string>()(k.key) ^ std::hash<const void*>()(k.reader);
    }
  };
  struct Kept {
    int64_t version;
    KeptRows rows;
  };
  std::mutex keptMu_;
  std::unordered_map<KeptKey, Kept, KeptKeyHash> kept_;  // under keptMu_
  // Each used by the thread that uses its reader; the map under keptMu_.
  std::unordered_map<const Connection*, std::unique_ptr<NodeRows>> nodeRows_;

  RevisionTexts revisionTexts_;

  std::mutex poolMu_;
  std::condition_variable poolFree_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;        // readers open (idle or in use)
  size_t largeReads_ = 0;  // pooled readers in readLarge now
  bool closed_ = false;
};

// ---- statement helpers (any connection)

// Steps a bound statement to the end, collecting every row.
qarn::Result<Rows> collectRows(Stmt& st);
// Prepares, binds the texts in order and collects every row. Errors carry the engine text.
qarn::Result<Rows> selectTexts(Connection& c, std::string_view sql,
                               const std::vector<std::string_view>& params);
// One text column of the first row; a missing row is the error kNoRows.
qarn::Result<std::string> selectText(Connection& c, std::string_view sql, std::string_view param);
// Runs a statement that returns no rows.
Status execute(Connection& c, std::string_view sql, const std::vector<std::string_view>& params);

// ---- tag words
// Every blank-separated word of each live node's tags column, so that a look-up by a piece
// of a tag reads the words that contain it instead of every row of current. A save keeps
// the node's words in its own transaction; Open fills the table of a file without it.
inline constexpr const char* kTagWordsTable =
    "create table tag_words (word text, id text, primary key (word, id)) without rowid";
inline constexpr const char* kTagWordsIndex = "create index tag_words_id on tag_words(id)";
// Replaces the words of node `id` by those of `tags`.
Status writeTagWords(Connection& c, std::string_view id, std::string_view tags);
// Removes the words of node `id`.
Status dropTagWords(Connection& c, std::string_view id);
// Makes and fills the table when the file has none; one transaction.
Status makeTagWords(Connection& c);

// ---- records

// The record of a stored Qarn text, its own value set to `name` when not empty.
qarn::Graph parseRecord(std::string_view data, std::string_view name);
// Adds each column as a field "name: text" unless the record already has a field of that
// name (display fields of lists).
void attachColumns(const qarn::Graph& record, const std::vector<std::string>& names,
                   const std::vector<std::string>& texts);
// A field "name" holding one value.
qarn::Graph field(std::string_view name, std::string_view value);
// The link record {y, in, out}.
qarn::Graph linkRecord(std::string_view y, std::string_view in, std::string_view out);
// The empty result list "_".
qarn::Graph emptyList();
// A list entry for a row without record.
void addEmptyEntry(const qarn::Graph& list);
// Appends the record of a row to a list: the node `id` with the stored text in column
// `dataColumn`, or an entry without fields when there is no id or text. Gives the record
// (null for such an entry).
qarn::Graph addRecord(const qarn::Graph& list, std::string_view id, const Stmt& st,
                      int dataColumn);

// The live record of `id` (or the revision whose uid is `id`), named `id`; null with a
// log line when there is none.
qarn::Graph getId(Connection& c, std::string_view id);
// The same record's stored text; the failure is logged.
qarn::Result<std::string> getIdData(Connection& c, std::string_view id);
qarn::Graph getUid(Connection& c, std::string_view uid);

}  // namespace divore2::internal
