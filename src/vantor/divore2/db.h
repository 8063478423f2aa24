// The revisioned graph store: one SQLite file holding every node and relation as records.
//
// Tables of the file (declared types as the schema writes them; "key" only gives affinity):
//   log(uid text primary key, data blob) without rowid
//       one row per saved revision, tombstones included; data is the record's Qarn text
//   id(oid integer primary key autoincrement, id text key, uid text, time int key)
//       one row per saved revision in the order of saving; oid is the revision counter and
//       the source of default codes (the first revision of a new file gets 100001)
//   current(id text primary key, uid text, y text key, tags text, x0 text, x1 text,
//           "in" text key, out text key)
//       one row per live node or link; every save replaces the row, so the row number
//       orders by last saving
//   users(user text primary key, passwd text, name text, email text, acl text)
//       accounts; passwd is a bcrypt hash, or a plain text of older files, or null
// Indexes on current("in"), current(out), current(x0), current(y), current(id, uid, y, x1)
// and id(id), and of the links alone on current("in", y, out, id) where "in" > '' and
// current(out, y, "in", id) where out > '', are created by Open when missing; it drops
// current(id, uid), which current(id, uid, y, x1) replaced.
//
// A record (one revision of one node) is a graph of named fields, each holding its values:
// id, uid, time (Unix ms), x0 (code), x1 (title), y (kind or relation symbol), in, out,
// tags, u (author), doc, y2, version, data, severity, prob, detection, t0, t1, td, progress.
// A link record has a relation symbol as y and the ends in in/out. Fields beginning with
// "_" are display fields added by readers; the store writes only _DELETED, the mark of a
// tombstone. Node and revision ids are 32 lower-case hex digits; "1" is the root, "3" the
// trash.
//
// Thread safety: one Db serves every request thread. Saves, maintenance and users writes
// run one at a time on the writer connection under the save lock; reads use a pool of
// reader connections and see the state before or after any save. Close must not race other
// calls.
//
// Store: the form saves take the session user as a second argument, so pages call
// `db.Adds(R,user)`, `db.Updates(R,user)` and `db.Switch(R.srcId,R.destId,R.rel,user)`; a posted
// `u` is never saved, and an empty user is refused ("a save from a page needs the session user").
// `Switch` to a node that is not live fails with "the destination node does not exist" and changes
// nothing. Deleting "1" or "3" fails with "the root and the trash cannot be deleted". `Add` with
// `_rel_y` saves no link when the node itself fails, and a deletion reports a failed tombstone
// save. `DebugOrphans` keeps rows whose `in` names a stored revision (signatures). The login check
// of the users table is tessim's table check on `GetUser`'s `passwd` (the store has none of its
// own); administrators are `Db::IsAdmin`, and `AddUser(R.obj,user)`, `DelUser(R.delId,user)`,
// `Clean(user)` and `CleanId(R.id,user)` refuse any other session user with "only an administrator
// can do this". `Query` runs only statements that read rows (`sqlite3_stmt_readonly` and at least
// one column), else logs "Query runs only statements that read rows: <statement>" and gives the
// empty list. `Open` refuses a missing file ("no such file"), a file SQLite can only read
// ("read-only: " and why: the file, its folder, a file system mounted read-only), a file without
// the store's tables and columns ("not a store file: <error>"), a file in which SQLite's quick
// check finds damage ("damaged: <problems>"; it reads every page once: `bench/store_open_bench`
// opens and closes a store of 10,000 items, 56 MB, in 0.11 s, 1.15 times one read of every record)
// and a file that does not take the write-ahead log or `synchronous = NORMAL`, each with the log
// line "Open <file> failed: <error>". A store that cannot be opened ends the start: `StartTessim`
// returns "cannot open the store <file>: <cause>" (qdserver ends with status 1 and writes it on
// standard error also with logging off); the launcher's Start opens the store first, on the
// window's task, and shows that text in the message box instead of starting a server
// (`StartOptions::store` hands the open store over).
//
// `CreateDb(directory, adminPassword)` makes the directory, creates the file exclusively with mode
// 0600 (it holds a password hash; SQLite gives its log files the same mode), and on a failure
// answers "Cannot create database <path>: <error>" and removes the file.
//
// Store packages and imports: `AttachDir` is the working directory unless set. `Unpack` first
// inflates the whole gzip stream (magic checked by hand, checksum, limits of `PackageLimits`: 256
// MB an entry, 1 GB inflated) and only then saves; it takes the entry "tree" and regular files
// "/file/<name>" of one path segment (links, folders, other paths are skipped and logged), writes a
// file through a temporary beside it, saves no record cut off before its end byte, and reads
// packages without the "QPACK-V1" comment. `Pack` leaves out attached files that are links, no
// plain files, or past the limits (logged). A CSV row whose node is not saved gets no link. XLSX:
// rows without a non-empty cell are no rows, cells give their raw text ("TRUE"/"FALSE" for
// booleans, no number formats), parts are capped (64 MB inflated each, 256 MB in all) and document
// types refused.
//
// Store navigation: `RelatedDown`/`RelatedUp` keep the page form (id, rel, cond, order) but refuse
// a non-empty cond (empty list, log line): the store's own condition (the documents of
// `SidebarDocs`) is a bound kind; `order` must name a column of `current`, else the empty list.
// Walks end on cycles: a node already on the current path is listed once more but not followed
// (`RecurseDown`, `GetTypes`) or not entered again (the collecting walks, `ActionList`, checklists,
// `CopyTree`); nothing goes below `qarn::kMaxDepth`. A node shared by several parents is listed
// under each, but its subtree once per walk: later occurrences carry `_repeated` (lists) or end
// their name in " (see above)" (drawn trees, when they have children); collecting walks and `Gantt`
// enter each node once, `GetTypes` follows each type once, and `CopyTree` copies a shared component
// once and links the copy below every copied parent (the copy has the source's shape). `EventList`
// also lists, depth first, the events and effects below each listed event that are not listed yet,
// with the risk of `vantor::risk::Ctx()`. `GetFirstByPath` answers "1" for "" and "/". `GetByTag`
// reads the table `tag_words(word, id)`: the blank-separated words of every live node's `tags`
// column, written by each save in its own transaction and removed with the node (`Open` fills it
// for a file without it); a piece of a tag without blank, "%" or "_" lies inside one word, so the
// words that match it give the same rows as the pattern on the column, at the cost of the distinct
// words; any other text (and "") matches the column as before. Each reader keeps the rows
// of a tag until the file changes (SQLite's data version, which a commit of any connection
// changes; at most 256 results of 64 KB): the top menu of every page is read once per
// state of the file and reader. `CopyTree` reads the whole source
// tree before saving (a copy into its own subtree ends) and, like `newNode`, saves no links for a
// node that failed. `Breadcrumb` and `DocCompare`'s "[error] id not found" escape with
// `qarn::EscapeXML`, the one XML/HTML escaping helper. Checklists: an element marked "missing" or
// "na?" keeps its mark when its item entry implements a second type entry. Walks read through
// `internal::Navigator` (one per call: each neighbour list and record read once, siblings and
// subtrees in batched statements).
//
// Store facade: `Db` keeps the file (opening, closing, checkpoints, settings), the saves and
// their transactions, maintenance, the users table and the edit locks. Everything that reads
// lies in the views of `divore2/views.h`, classes made from a Db: `RecordView` (records,
// statements, revisions, paths, tags, breadcrumb), `NavigationView` (relations, walks, types),
// `WorksheetView`, `ChecklistView`, `TreeView`, `PlanView`, and `PackageView` (packages and
// imports, saves through the Db). Code calls them directly (`divore2::TreeView(*db).CTree(id,
// false, 0)`); templates call the same names on `db`, the method table of `db_methods.cpp`
// binding the views' methods (`qarn::BindView`, a view made for each call) beside the Db's own.
// The users table's internals are `internal::UserView` (`internal/users.h`).
//
// Store views: `ItemFA` hands an item copies of its types' events and actions (the item marks them
// "missing" or replaces them by its implementing action; sharing the type's nodes let one
// instance's marks show under every other instance of the type and under the type's own component
// entry); a status mark is added once, also down a type chain; no entry is merged into itself (type
// cycles). The trees draw a node already on the current path but do not follow it; `EventsOverlay`
// reads each type once. `Gantt` applies each precedence link once per listed entry, in an order
// that puts every action after its predecessors (the starts of pushing along every chain, without
// re-pushing whole chains), cuts a link back into the current chain (logged once), reads `t0`/`t1`
// only as "YYYY-MM-DD hh:mm:ss" UTC with valid calendar values (also with "T" between date and time
// and without the seconds, as the forms' date fields send them), and counts a `td` beyond 64-bit
// seconds (or "inf") as 0. `Navigator::prefetch` with several relations reads them in one
// statement. An `ItemFA` result shares the nodes it only reads, and they are read-only: the fields
// of a type's record in every `_types` entry (each entry has its own node and `_linkId`), the
// `_indent` and `_label` fields of equal value, the `_upperId` and `_upperX1` of one node's
// actions, and the `_risk` nodes of equal inputs (and equal remaining risk, `risk::Annotations`).
// Code that changes such a field replaces the child, as `Risk` and `riskComposed` replace `_risk`;
// `NodeSet` on it would change every sharer. Golden files lie in `src/vantor/divore2/testdata`
// (`QD_UPDATE_GOLDEN=1` rewrites them; the graphs package's `ExpectGolden` takes the package
// folder). Store benchmarks share `bench/store_meter.h` (stores, records, risk context, statement
// and peak-memory meter).
//
// Store connections: every top-level read is one read transaction (a snapshot; `GetId` and
// `GetUid`, one statement each, are their own); a statement that fails anywhere in it
// (`Connection::takeFailure`) makes the read give its failure result with one log line, so views
// (worksheet, checklists, trees, plans, lists, `Pack`, `CopyTree`) are whole or empty; the
// collecting walks leave the caller's list as it was. `Pack` of a missing node logs "Pack: <id> not
// found" and gives nothing. Readers: up to 256 (the handler threads), 64 kept idle; every
// reader reads the file through one map of it shared by all of them (`vantor/sqlite`'s shared
// map, up to 256 MiB of the file, so a page counts once in the process however many readers
// touched it: a map of each reader's own counted it again, 64 readers of a 140 MB file showed
// 9 GB resident), with 4 MB of page cache for what the map does not serve (the write-ahead log);
// the process holds at most 64 MiB of the map's pages (they stay in the kernel's cache of the
// file: past that much handed out the map is released), and gives them back when the last read
// of a whole subtree ends (the views of worksheets, checklists and trees); a reader that
// returns to the pool with more than 1 MB in its page cache gives it back
// (`sqlite3_db_release_memory`); `current_id`
// indexes `current(id, uid, y, x1)` (and replaces `current_id_uid`), and `GetId` and the navigation
// step name it (`indexed by`: without statistics the planner takes the primary key), so a look-up
// by id reads no table row of current; `current_in_step` and `current_out_step`, partial
// indexes of the links that only the step's statement uses (it states their condition), hold
// what a step reads of a link, so it reads no link's row either, and the step orders rows of
// equal order column by their row number, as the scan of current_in gave them.
// `RelatedDown`/`RelatedUp`, one statement, are their own snapshot too; a reader keeps the rows
// of current_id that a step over links read (at most 2,048, for the state of the file its read
// saw: SQLite's data version, which every commit changes), so the same step again in that state
// reads its links alone, in the same order. A write inside a write is a savepoint of its transaction. The writer restarts the
// write-ahead log when a commit leaves more than 16 MB in it (waiting at most 100 ms for readers),
// and `journal_size_limit` cuts it back to 16 MB. Tests inject statement failures with
// `internal::FailStatementsFrom(n)`, and file faults below SQLite with
// `vantor::sqlite::testing::FaultVfs` (`vantor/sqlite/fault_vfs.h`: registered by the test as
// SQLite's default file layer over unix; it counts the writes and syncs of the database, log and
// journal files under a path prefix and fails one, cuts a write short, or ends the process there,
// at the n-th call, optionally every later one too). `faults_test.cpp` runs every such point of
// opening an older file and of saves: the caller gets an error, no acknowledged save is lost, the
// file passes `integrity_check`. A pragma that changes the file is stepped to its end (the journal
// mode's change commits after its row: a failed commit was taken for success and left the store in
// rollback mode). The faults of a file that cannot be written are also given by
// `testing::Writer::Exec` on the store's writer ("PRAGMA query_only = 1": read-only, "PRAGMA
// max_page_count": full); over HTTP the forms test fills a small tmpfs mounted below the site
// (skipped without the right to mount) and serves a read-only store file with qdserver run as
// "nobody" (`setpriv`) when the test runs as root. Form posts (`divore2/forms.cpp`): `Adds` and
// `Updates` save all objects of a request in one `Together` (a refused object refuses the post) and
// still report success to templates; the page head calls `FormAdds`, `FormUpdates`, `FormDelete`
// and `FormMove`, which give an outcome node (`ok`, `op`, `cause`: locked, full, readonly, busy,
// value, conflict, refused; `message`, `field`, `holder`, `current`) and on a failure leave the
// request's objects as posted. Before saving, every field of every object is checked: control
// bytes, and the plan fields `td` ("<n>d"/"<n>h", not negative), `t0`/`t1` (the plan readers' date
// forms) and `progress` (0 to 100) must be what the readers read. An edit form posts `obj._base`,
// the uid it was loaded from (never saved); an update whose base is no longer the live uid is
// refused ("conflict") under the save lock. A deletion mark (`_DELETED`) on "1" or "3" is refused
// by every save; `Switch` refuses to move "1" and to move a node below itself or a node below it
// (its `in` field and links other than "⊃" and "≺", read upwards from the destination), and
// `FormDelete` and `Switch` refuse an item another user holds locked ("database locked by another
// user"). Causes of SQLite errors are told by SQLite's own texts (`sqlite3_errstr`).
// `Db::Together(saves)` runs several saves as one transaction (each a savepoint): `Add` with
// `_rel_y`, `Switch`, `Delete`/`DeleteId`, each CSV row with its link and `Unpack` are whole or
// nothing (`DeleteLinks` now reports a failed tombstone). `Unpack` reads the whole package before
// saving and writes its files only after its records. The crash test (`crash_integration_test.cpp`)
// re-runs its own program as the saving child (`CrashChild.DISABLED_SavesUntilKilled`, started with
// `QD_CRASH_FILE`); the compatibility test makes its old-layout file with the `sqlite3` tool
// (scripts/packages/store.txt).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/calls.h"
#include "qarn/graph.h"

namespace divore2 {

namespace internal {
class Store;
struct Refusal;
}
namespace testing {
struct Writer;
struct Readers;
}

// Success, or the failure of an operation that has no other result.
using Status = qarn::Status;

class Db;
class View;
class PackageView;

// What became of an account, as SetUserChanged tells it.
enum class UserChange { kNewPassword, kDeleted };
using UserChangedHook = std::function<void(std::string_view user, UserChange change)>;

// Caps of subtree packages against archive bombs: the bytes of one entry, and of the whole
// inflated tar archive. Pack leaves out files that would break them, so that what it makes
// can be unpacked.
struct PackageLimits {
  int64_t entry = int64_t{256} << 20;
  int64_t total = int64_t{1} << 30;
};

// Opens the store file. Refuses, with the log line "Open <file> failed: <cause>", a missing
// file ("no such file"), one that can only be read ("read-only: " and why: the file, its
// folder, a file system mounted read-only), one without the store's tables and columns
// ("not a store file: ..."), one in which SQLite's quick check (every page read once) finds
// damage ("damaged: ..."), and one that does not take the write-ahead log.
qarn::Result<std::shared_ptr<Db>> Open(const std::string& file);

// The name a person reads for a record field ("td": "Expected duration"); the field's own
// name when it has none.
std::string FieldLabel(std::string_view field);

// 16 random bytes as 32 lower-case hex digits; empty when the random source fails.
std::string hexUUID();

// Makes a new store file in `directory` ("empty.db", else "empty-2.db" ... "empty-11.db")
// with the four tables, the account "admin" (acl "admin") with `adminPassword`, the root
// and the trash; returns the message for the user.
std::string CreateDb(const std::string& directory, const std::string& adminPassword);

class Db final : public qarn::Object {
 public:
  ~Db() override;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  std::string_view typeName() const override { return "Db"; }
  const qarn::MethodTable& methods() const override;

  // Closes every connection; later calls fail as on a broken file. Always succeeds.
  Status Close();
  // Writes the whole write-ahead log into the store file and empties the log, so that the
  // file alone holds every save made before (a stopping server's last write). Fails while
  // a read still needs frames of the log.
  Status Checkpoint();
  const std::string& File() const;
  // Directory below which attached files lie ("/file/<name>"); the working directory (the
  // server's app) unless set.
  const std::string& AttachDir() const { return attachDir_; }
  void SetAttachDir(std::string dir) { attachDir_ = std::move(dir); }
  // Source of save times in Unix milliseconds (tests); the system clock by default.
  void SetClock(std::function<int64_t()> nowMs);

  // ---- maintenance: what these remove cannot be restored. Clean and CleanId run only for
  // an administrator (`user` is the session user).
  Status Clean(std::string_view user);
  Status CleanId(std::string_view id, std::string_view user);
  void DebugOrphans();

  // ---- edit locks (one hour; the process-wide table of every Db)
  std::string Lock(std::string_view id, std::string_view user);
  std::string Unlock(std::string_view id, std::string_view user);
  std::string IdLocked(std::string_view id);
  bool IsFree(const qarn::Graph& record);

  // ---- the users table (internal::UserView in internal/users.h)
  qarn::Graph Users();
  qarn::Graph GetUser(std::string_view user);
  Status DelUser(std::string_view name, std::string_view user);
  Status AddUser(const qarn::Graph& record, std::string_view user);
  // Called after a user's password was set or the user deleted (the web server revokes the
  // user's login cookies there, and ends a deleted user's sessions); set before serving.
  void SetUserChanged(UserChangedHook hook) { userChanged_ = std::move(hook); }
  // "admin", or an account whose acl holds the word "admin": the one administrator rule.
  bool IsAdmin(std::string_view user);

  // ---- saves: the record passed receives uid, time and, when missing, id and x0
  // Add mode; a record with a non-empty _rel_y is saved with a link {y: _rel_y, in: its
  // in, out: its id} and without those two fields.
  Status Add(const qarn::Graph& record);
  // Merges the record's fields into the live revision of its id.
  Status Update(const qarn::Graph& record);
  // The form objects obj, obj1 ... obj99 of a request, each saved with `u` = user (posted
  // u fields are dropped), all in one transaction: when one is refused (a lock, a value
  // the store cannot keep or its readers cannot read, an edit whose base revision
  // "_base" is no longer current), none is saved. Report success unless the user is empty;
  // the Form calls below tell the outcome.
  Status Adds(const qarn::Graph& request, std::string_view user);
  Status Updates(const qarn::Graph& request, std::string_view user);
  // Moves node `id` below the live node `toId`: with `rel`, by a new link of that
  // relation; without, by its in field; an empty toId deletes the node. The user (never
  // empty) becomes the author and is tested against the edit lock. The root is never
  // moved, and no node is moved below itself or a node below it.
  Status Switch(std::string_view id, std::string_view toId, std::string_view rel,
                std::string_view user);

  // ---- form posts as the page heads run them: each gives the outcome for the person who
  // posted, a node "outcome" with
  //   ok       "true" when everything was saved, else "false" (and nothing was saved)
  //   op       "add", "upd", "del" or "move"
  //   cause    empty, or "locked", "full", "readonly", "busy", "value", "conflict", "refused"
  //   message  what became of the post, and when nothing was saved why
  //   field    the form field of a refused value ("obj.td")
  //   holder   the user who holds the edit lock
  //   current  the fields of the current record, when the edit's base is no longer current
  // On a failure the request's objects are left as they were posted.
  qarn::Graph FormAdds(const qarn::Graph& request, std::string_view user);
  qarn::Graph FormUpdates(const qarn::Graph& request, std::string_view user);
  // Deletes the node unless another user holds its edit lock.
  qarn::Graph FormDelete(std::string_view id, std::string_view user);
  qarn::Graph FormMove(std::string_view id, std::string_view toId, std::string_view rel,
                       std::string_view user);
  // Runs `saves` (any saves of this Db) as one transaction: when it fails, none of them
  // stays. Add with a link, Switch, Delete, the imports' rows and Unpack save this way.
  Status Together(const std::function<Status()>& saves);
  // Deletes a node (a tombstone) and its parent links. The root and the trash are refused.
  Status Delete(const qarn::Graph& record);
  Status DeleteId(std::string_view id);
  // Deletes the link records whose lower end is `id`; fails when one cannot be deleted.
  Status DeleteLinks(std::string_view id);
  // Deletes a node (unless its id is a number) and what hangs below it; ends on cycles.
  void DeleteTree(std::string_view id);

  // Copies `src` and, with the same shape, its component tree: each copy an instance
  // ("⊃") of its source, the top one linked below `dest` by `link` (without a link, its in
  // field names dest), titles after `prefix` and a blank, `u` kept and the field `user` set
  // to `user`. The source tree is read before anything is saved, so a copy into its own
  // subtree ends.
  void CopyTree(std::string_view dest, std::string_view src, std::string_view link,
                std::string_view user, std::string_view prefix);
  // Links `id` as an instance of the node coded by each code (commas or white space
  // between codes); a missing type is created with kind `y` under the node coded "types",
  // itself created under the root when missing. Always succeeds.
  Status SetTypesFromCodes(std::string_view id, std::string_view codes, std::string_view y);
  // Saves {y, x1, x0} and the link {y: link, in: id, out: its id}; the new record, or null
  // (and no link) when it could not be saved.
  qarn::Graph newNode(std::string_view id, std::string_view link, std::string_view x0,
                      std::string_view x1, std::string_view y);

  // Caps of the subtree packages (PackageView) this Db makes and reads.
  void SetPackageLimits(PackageLimits limits) { limits_ = limits; }

 private:
  friend qarn::Result<std::shared_ptr<Db>> Open(const std::string& file);
  friend struct testing::Writer;
  friend struct testing::Readers;
  friend class View;
  friend class PackageView;
  explicit Db(std::unique_ptr<internal::Store> s);

  enum class Mode : char { kAdd = 'a', kUpdate = 'u', kDelete = 'd' };
  Status save(const qarn::Graph& g, Mode mode);
  Status saveForms(const qarn::Graph& request, std::string_view user, Mode mode,
                   internal::Refusal& why);
  // Whether `node` is `top` or lies below it (by its in field or a link other than types
  // and precedence).
  bool isBelow(std::string_view node, std::string_view top);
  Status deleteRecord(const qarn::Graph& g);
  // Fails unless `user` is an administrator (IsAdmin).
  Status needAdmin(std::string_view user);
  // Deletes the links whose lower end is `id`; the first failure.
  Status deleteLinks(std::string_view id);

  std::unique_ptr<internal::Store> s_;
  std::string attachDir_ = ".";
  PackageLimits limits_;
  UserChangedHook userChanged_;
};

}  // namespace divore2
