/*
 * Keeps a record log and its in-memory index in step. Open reads the whole file once and replays
 * every record into the index in file order, cutting a broken tail. The save and tombstone methods
 * then append under mu_ and apply the same replace-or-remove steps to the index, so a running
 * store and a reopened one index alike. Reads find a position in the index and fetch that record
 * from the log.
 */
#include "vantor/divore/db.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "qarn/binary.h"
#include "qarn/format.h"
#include "qarn/logging.h"
#include "qarn/text.h"
#include "vantor/document/document.h"
#include "vantor/id/id.h"

namespace divore {

namespace {

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// A tombstone is any record with a _DELETED child, whatever its other fields.
bool isDeletion(const qarn::Graph& record) { return static_cast<bool>(record.Node("_DELETED")); }

// The name of the first field holding a value the binary form cannot carry (a zero byte
// ends a value, a leading 01 byte starts the chunked form): such a record would make the
// rest of the log unreadable. Empty when there is none.
std::string unstorableField(const qarn::Graph& record) {
  // Each item keeps the top-level field it descends from, so a bad value two levels down is still
  // reported under that field's name; fields start at depth 1, and nodes at kMaxDepth are checked
  // but their children are not.
  struct Item {
    qarn::Graph node;
    const qarn::Graph* field;
    int depth;
  };
  std::vector<Item> stack;
  for (const qarn::Graph& f : record.Out()) stack.push_back({f, &f, 1});
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    std::string bytes = qarn::_bytes(it.node.This());
    if (bytes.find('\0') != std::string::npos || (!bytes.empty() && bytes[0] == '\x01')) {
      std::string name = it.field->ThisString();
      return name.empty() ? "_" : name;
    }
    if (it.depth >= qarn::kMaxDepth) continue;
    for (const qarn::Graph& c : it.node.Out()) stack.push_back({c, it.field, it.depth + 1});
  }
  return {};
}

}  // namespace

std::vector<Field> DefaultFields() {
  return {{"id", "exact"}, {"x0", "i"},  {"x1", "exact"},  {"y", "exact"},
          {"y2", "exact"}, {"in", "exact"}, {"out", "exact"}, {"tags", "t"}};
}

std::string GetId(const qarn::Graph& record) {
  if (record.Len() <= 0) return {};
  return record.Node("id").String();
}

void normalize(const qarn::Graph& record) {
  std::string title = record.Node("x1").String();
  if (title.empty() || !record.Node("x0").String().empty()) return;
  // Only an empty x0 is filled, so a code the caller gave stays; a record without a title is left
  // alone.
  record.NodeSet("x0", vantor::document::Normalize(title));
}

void Merge(const qarn::Graph& g, const qarn::Graph& old) {
  if (!g || !old) return;
  std::vector<qarn::Graph> missing;
  for (const qarn::Graph& f : old.Out())
    if (!g.Node(f.ThisString())) missing.push_back(f);
  for (qarn::Graph& f : missing) g.MutableOut().push_back(std::move(f));
}

std::string hexUUID(const RandomSource& random) {
  unsigned char b[16];
  bool ok = random ? random(b, sizeof b) : RAND_bytes(b, sizeof b) == 1;
  if (!ok) return "";
  return vantor::id::Hex(b, sizeof b);
}

bool needsCode(const qarn::Graph& record) {
  std::string y = record.Node("y").String();
  return y == "a" || y == "e" || y == "i" || y == "m";
}

qarn::Result<std::shared_ptr<Db>> Open(const std::string& file, Options options) {
  auto log = qarn::OpenLog(file);
  if (!log.ok()) return *log.error;
  std::string bytes;
  if (!qarn::ReadFile(file, &bytes)) return qarn::Error{"cannot read " + file};
  std::shared_ptr<Db> db(new Db(file, std::move(log.value), std::move(options.random)));
  index::Index& ix = db->index_;
  // The options' fields come first; id and out are then added whatever the options list, because
  // the id lookups and Delete's link search read them.
  for (Field& f : options.fields) ix.AddIndex(std::move(f.name), std::move(f.kind));
  ix.AddIndex("id", "exact");
  ix.AddIndex("out", "exact");
  // Records of ordinary items take some 150 bytes or more.
  ix.reserve(bytes.size() / 150);

  // The records in order, as the saves indexed them: a new revision replaces the entries
  // of the previous one, a tombstone removes those of the live revision.
  std::string_view all = bytes;
  qarn::BufferedReader reader(all);
  qarn::binParser parser(reader);
  int64_t pos = 0;
  while (pos < static_cast<int64_t>(all.size())) {
    qarn::Graph record = parser.parse();
    if (!record || !parser.ended()) {
      std::string_view rest = all.substr(static_cast<size_t>(pos));
      // The tail counts as a cut record when the parser reports a negative last() or when only
      // zero bytes remain; any other failure is a broken record in the middle, which fails the
      // opening and leaves the file alone.
      bool cut = parser.last() < 0 || rest.find_first_not_of('\0') == std::string_view::npos;
      if (!cut) {
        return qarn::Error{qarn::Sprintf("log %v: no readable record at offset %v", file, pos)};
      }
      // Truncating at pos drops exactly the broken tail, so the next append starts right after the
      // last good record.
      if (::truncate(file.c_str(), static_cast<off_t>(pos)) != 0) {
        return qarn::Error{qarn::Sprintf("log %v: cannot cut the broken last record: %v", file,
                                         std::strerror(errno))};
      }
      QLOG("log", file, "cut", rest.size(), "bytes of a broken last record at offset", pos);
      break;
    }
    std::string id = divore::GetId(record);
    if (int64_t prev = ix.Last("id", id); prev >= 0 && !id.empty()) {
      // The previous revision's entries are removed by decoding that revision from the file bytes
      // at prev, the same record that was indexed for it.
      ix.Delete(qarn::FromBinary(all.substr(static_cast<size_t>(prev))), prev);
    }
    if (!isDeletion(record)) ix.Add(record, pos);
    // n() is the byte offset after the record just parsed, which becomes the next record's
    // position.
    pos = parser.n();
  }
  return db;
}

const qarn::MethodTable& Db::methods() const {
  // Built once, on the first call, and shared by every Db; the three writers carry
  // kNotFromDocuments, GetId and Query do not.
  static const qarn::MethodTable t{{
      qarn::Bind<&Db::GetId>("GetId"),
      qarn::Bind<&Db::Query>("Query"),
      qarn::Bind<&Db::Add>("Add", qarn::kNotFromDocuments),
      qarn::Bind<&Db::Update>("Update", qarn::kNotFromDocuments),
      qarn::Bind<&Db::Delete>("Delete", qarn::kNotFromDocuments),
  }};
  return t;
}

qarn::Result<qarn::Graph> Db::read(int64_t pos) {
  qarn::Log::Record r = ldb_.Get(pos);
  if (r.error) return *r.error;
  return r.graph;
}

Status Db::Add(qarn::Graph record) { return add(record, false); }
Status Db::Update(qarn::Graph record) { return add(record, true); }

Status Db::add(const qarn::Graph& record, bool update) {
  if (record.Len() <= 0) return qarn::Error{"empty object or missing fields"};
  // normalize runs before the code step, so for a record without id whose kind is in needsCode, a
  // title-derived x0 is then overwritten.
  normalize(record);
  std::lock_guard lock(mu_);
  std::string id = divore::GetId(record);
  qarn::Graph prev;
  int64_t prevPos = -1;
  if (!id.empty()) {
    prevPos = index_.Last("id", id);
    if (prevPos >= 0) {
      auto r = read(prevPos);
      if (!r.ok()) return *r.error;
      prev = r.value;
      // Only Update merges; Add keeps the record as given, so any field it omits is absent from
      // the live revision.
      if (update) Merge(record, prev);
    }
  } else {
    id = hexUUID(random_);
    if (id.empty()) return qarn::Error{"cannot make an id: the random source failed"};
    record.NodeSet("id", id);
    // The counter is read and the record indexed under the same lock, so concurrent saves get
    // distinct codes; a highest code of 41 gives 42.
    if (needsCode(record)) record.NodeSet("x0", index_.counter() + 1);
  }
  if (!isDeletion(record)) {
    std::string uid = hexUUID(random_);
    if (uid.empty()) return qarn::Error{"cannot make an id: the random source failed"};
    record.NodeSet("uid", uid);
  }
  record.NodeSet("time", now());
  // By this point id, uid and time are already set on the caller's record, though nothing has been
  // written.
  if (std::string f = unstorableField(record); !f.empty())
    return qarn::Error{"field " + f + " holds a value the record log cannot store"};
  // The log is written before the index changes, so a failed write leaves the index as it was.
  int64_t pos = ldb_.Add(record);
  if (pos < 0) return qarn::Error{"cannot write the record to " + file_};
  // Indexed as it reads back, so that the index of a reopened log is the same.
  if (prev) index_.Delete(prev, prevPos);
  index_.Add(qarn::FromBinary(record.Binary()), pos);
  return std::nullopt;
}

Status Db::_delete(qarn::Graph record) {
  if (record.Len() <= 0) return qarn::Error{"empty object"};
  std::string id = divore::GetId(record);
  if (id.empty()) return qarn::Error{"missing id field"};
  std::lock_guard lock(mu_);
  qarn::Graph tomb = qarn::Graph::New();
  tomb.NodeSet("id", id);
  tomb.Add("_DELETED");
  tomb.NodeSet("time", now());
  // The tombstone is written even when the id has no live revision; the call then succeeds without
  // touching the index.
  if (ldb_.Add(tomb) < 0) return qarn::Error{"cannot write the record to " + file_};
  int64_t pos = index_.Last("id", id);
  if (pos < 0) return std::nullopt;
  // The live revision's entries, whatever fields the caller's copy holds: a partial copy
  // would leave the node listed under the values it lacks.
  auto live = read(pos);
  index_.Delete(live.ok() && live.value ? live.value : record, pos);
  return std::nullopt;
}

Status Db::Delete(qarn::Graph record) {
  std::string id = divore::GetId(record);
  if (id.empty()) return std::nullopt;
  std::vector<qarn::Graph> links;
  {
    // The lock is released before _delete, which takes mu_ itself; holding it across that call
    // would deadlock on this non-recursive mutex.
    std::lock_guard lock(mu_);
    const index::SingleIndex* out = index_.index("out");
    if (const index::Positions* list = out ? out->find(id) : nullptr) {
      // Only records whose out is this id are found; links that start at it through in are kept.
      for (int64_t p : index::Positions(*list)) {
        auto r = read(p);
        if (r.ok() && r.value) links.push_back(r.value);
      }
    }
  }
  for (const qarn::Graph& link : links)
    if (Status s = _delete(link)) return s;
  return _delete(record);
}

qarn::Graph Db::GetId(std::string id) {
  std::lock_guard lock(mu_);
  // Looked up among the "id" entries; a tombstoned node finds nothing.
  int64_t pos = index_.Last("id", id);
  if (pos < 0) return {};
  auto r = read(pos);
  return r.ok() ? r.value : qarn::Graph{};
}

}  // namespace divore
