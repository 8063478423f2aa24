// The older graph store: every revision of every node is one Qarn binary record appended to
// a record log file (qarn/log.h), and an in-memory index (divore/index) over chosen fields
// finds the live revision of a node and the records that carry a field value.
//
// A record is a graph of named fields: id (node id), uid (revision id), time (save time,
// Unix seconds), x0 (code), x1 (title), y (kind or relation symbol), in and out (the ends
// of a link record), tags, and any others. A tombstone holds only id, a value-less
// _DELETED and time. Ids are 32 lower-case hex digits from the secure random source.
//
// Opening a log rebuilds the index by reading every record in order, as the saves made
// it. A last record cut off by a crash (or a tail of zero bytes) is cut from the file, so
// that later saves stay readable; any other unreadable record fails the opening and the
// file is left as it is.
//
// Thread safety: one lock serialises saves and tombstones; reads (GetId, Query) hold it
// while they read the index and the log.
//
// Older store: `Open(file, Options)` indexes `DefaultFields()` (id, x0 as "i", x1, y, y2, in, out,
// tags as words; id and out always) and rebuilds the index by reading the log in order. A cut last
// record (or a tail of zero bytes) is cut from the file and logged so that later saves stay
// readable; any other unreadable record fails the opening and leaves the file alone. A failing
// random source fails the save ("cannot make an id: the random source failed"), never saves an
// empty id; a value with a zero byte or a leading 01 byte (the record form cannot carry it) is
// refused. A tombstone removes the index entries of the live revision read from the log, not of the
// caller's copy. Saves index the record as it reads back, so a reopened log answers the same. Query
// conditions are solved without recursion; statements are `NewSql`, positions `Db::sql`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qarn/calls.h"
#include "qarn/graph.h"
#include "qarn/log.h"
#include "vantor/divore/index/index.h"

namespace divore {

using Status = std::optional<qarn::Error>;

// An indexed field and its index kind (see divore/index/index.h).
struct Field {
  std::string name;
  std::string kind;
};

// id, uid (under id), x0 (kind "i": codes continue after the highest), x1, y, y2, in, out,
// and tags as words.
std::vector<Field> DefaultFields();

// Fills n bytes from a cryptographically secure source; false when it fails.
using RandomSource = std::function<bool(unsigned char* buf, size_t n)>;

struct Options {
  // The fields "id" and "out" are always indexed.
  std::vector<Field> fields = DefaultFields();
  // OpenSSL's RAND_bytes when empty.
  RandomSource random;
};

class Db;

// Opens (creates when missing) the record log and rebuilds the index from it.
qarn::Result<std::shared_ptr<Db>> Open(const std::string& file, Options options = {});

// ---- record operations
// The text of the record's id field; empty for a null record or one without children.
std::string GetId(const qarn::Graph& record);
// An empty code (x0) becomes the identifier form of the title (x1).
void normalize(const qarn::Graph& record);
// Appends to g every field of old whose name g lacks (the same nodes, in old's order).
void Merge(const qarn::Graph& g, const qarn::Graph& old);
// 16 bytes of the source as 32 lower-case hex digits; empty when the source fails.
std::string hexUUID(const RandomSource& random = {});
// Kinds that get a code on their first save: "a", "e", "i", "m".
bool needsCode(const qarn::Graph& record);

// A parsed statement of the query language: the root "!sql" holding its clauses
// ("select", "from", "where", "time", "group", "limit", "order", "offset") in the order
// read. Fails with "bad sql" when the text does not begin with "select".
qarn::Result<qarn::Graph> NewSql(std::string_view statement);

class Db final : public qarn::Object {
 public:
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  std::string_view typeName() const override { return "Db"; }
  const qarn::MethodTable& methods() const override;

  // Saves a new revision without merging; a record without id gets a new one (and a code
  // for the kinds of needsCode). Sets id, uid and time in the record itself.
  Status Add(qarn::Graph record);
  // Saves a new revision merged with the node's previous one.
  Status Update(qarn::Graph record);
  // Tombstones the node and every record whose out is its id; nothing without an id.
  Status Delete(qarn::Graph record);
  // Tombstones one node.
  Status _delete(qarn::Graph record);
  // The record at the last position of a node id or revision id; null when none.
  qarn::Graph GetId(std::string id);
  // The records a statement selects under a node "_" (see query.cpp).
  qarn::Graph Query(std::string statement);
  // The solved positions and the statement tree; both empty for a bad statement or one
  // without condition.
  std::pair<index::Positions, qarn::Graph> sql(std::string_view statement);

  // The path of the record log.
  const std::string& File() const { return file_; }

 private:
  friend qarn::Result<std::shared_ptr<Db>> Open(const std::string& file, Options options);
  Db(std::string file, qarn::Log log, RandomSource random)
      : file_(std::move(file)), ldb_(std::move(log)), random_(std::move(random)) {}

  Status add(const qarn::Graph& record, bool update);
  // The record at pos; the read error, or a null graph when there is none.
  qarn::Result<qarn::Graph> read(int64_t pos);
  index::Positions solve(const qarn::Graph& where) const;

  std::string file_;
  std::mutex mu_;
  qarn::Log ldb_;
  index::Index index_;
  RandomSource random_;
};

}  // namespace divore
