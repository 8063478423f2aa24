// FA: the failure-analysis object that templates reach as `fa`. The record holds only the
// server's working directory (its page tree, Paths.app), read-only; methods depend on
// their arguments, the package state below and, where stated, the store or SQL object of a
// holder node. One value serves every request of its server at once.
//
// The method table joins one list per group of methods (internal/methods.h): each file of
// the package binds the methods it defines, so a new group adds a file and one entry.
//
// Page objects: tables go through `qarn::Guarded` (`qarn/guarded.h`), so an exception inside a
// method gives its empty result and a log line "<Type>.<Method>: <what>", never an ended request.
// `FA`'s table joins one list per group of methods: a file of the package defines its methods and a
// function returning their bindings, declared in `vantor/fa/internal/methods.h` and listed in
// `kGroups` of `fa.cpp`. The holder rule is `fa::Held<T>(c)`; the package state (`conf`, the risk
// lists and context) is read through `fa::Conf()` and `fa::Risk()`, which hand out handles, so a
// server start may replace them while requests read the old ones. The snippets are markup producers
// (see "Output escaping" in DEVELOPERS.md): every value they write, attribute or element content,
// is escaped with `qarn::EscapeXML` (script strings also JavaScript-escaped). `html.Escape` gives
// escaped text as markup; `Menu` and `Breadcrumb` escape their link targets, `Menu` walks with its
// own stack and expands an entry once per walk. `files::Files(app)` lists below `app` (the server's
// `Paths.app`) and refuses absolute paths, ".." steps and links out (null and "Files.List: refused
// path <path>"); an entry's "t" is the time's default text form (there is no time kind),
// `files::TimeText`. The calculator's list parameters use `Kind::Floats`, a parameter kind no value
// has: C++ callers pass lists, templates cannot (left out, the list is empty).
//
// `FA` over the older store (`vantor/fa/older_store.cpp`): the holder must hold a `divore::Db`. Ids
// go into statements only when they are ids (letters, digits, "_", "-"), quoted also where the
// original statements left them bare (a bare hex id reads as a number or a path and matches
// nothing); a link type with a quote gives the empty result. Every walk expands a record once: a
// later occurrence is listed, marked `_repeated`, and not followed (in `FTree` drawn without
// children). `TimelineGap` shows the store's seconds as dates (times 1000). `DbList` reads the log
// without opening it for writing; `DocCompare` escapes the ids it reports. The saves
// (`AddLocalAction`, `AddLocalItem`, `AddSequence`, `CopyTree`) are not for documents; `CopyTree`
// copies each source record once.
//
// fa risk and plans: `fa::Init` is the risk start-up (`vantor::tessim::StartRisk` calls it): it
// replaces the option lists and the context as a whole (a second start does not append the entries
// again) and publishes the context as `risk::Ctx()`. `OptionsList` writes every option as `<option
// value='k'>text</option>` (the unselected form `<option value='k' />text</option>` was broken
// markup); option values are attribute-escaped. `Gantt`/`GanttXML` read the plan with
// `divore2::PlanView::ActionPlan` (C++ only): one recursive statement over the containment links
// (each link once, so cycles end) and one for the precedence links, whatever the plan's size; a
// node on the current path is not entered again, a shared sub-plan is expanded under its first
// parent only.
// `td` is lower-cased before `getDuration` ("2D" is two days); NaN, infinities and durations beyond
// 64-bit seconds count as 0; `progress` is read as a whole base-10 `int`, else 0.
//
// Worksheet downloads: `fa.WorksheetRows(db, id, depth, color)` and `fa.WorksheetCSV(db, id,
// depth)` turn the store's `ItemFA` into the rows the fa page shows (item, its actions, its events
// indented with their actions; depth "1" keeps the item's own events), with the risk text without
// its icon. `fax.xlsx` passes the rows to `toExcel` (every cell begins with a style code, so a
// title such as "**x" or "#ff0000 x" stays text) and is served as the OOXML spreadsheet type;
// `fa-csv.csv` quotes per RFC 4180 with CR LF line ends. `fa_print` takes its logo from
// `/static/img/logo.svg`. The download test converts the workbook with LibreOffice
// (`libreoffice-calc-nogui`) and skips that check when it is not installed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/calls.h"
#include "qarn/graph.h"

namespace vantor::risk {
class Context;
}

namespace vantor::fa {

class FA final : public qarn::Object {
 public:
  // The default "." is the process's working directory, as for a default Paths.
  FA() = default;
  explicit FA(std::string workingDir) : workingDir_(std::move(workingDir)) {}

  std::string_view typeName() const override { return "FA"; }
  const qarn::MethodTable& methods() const override;

  // ---- Tags (tags.cpp). Tag words are escaped in the markup; comparisons are exact.
  std::string Tags(qarn::Graph g) const;
  // One option line per configured tag of `conf` at "tags.<kind>", selected when in tags.
  std::string TagsOptions(const std::string& kind, const std::vector<std::string>& tags) const;
  std::string ActionTagsOptions(const std::vector<std::string>& tags) const;
  std::string ElementTagsOptions(const std::vector<std::string>& tags) const;
  std::string TagSelected(qarn::Graph g, const std::string& tag) const;
  bool ContainsTag(qarn::Graph g, const std::string& tag) const;

  // ---- UI snippets (snippets.cpp). Every value written into them is escaped.
  std::string Indent(int64_t n) const;
  std::string Indent1(int64_t n) const;
  std::string DeleteDialog(const std::string& objectId, const std::string& text,
                           const std::string& id, const std::string& formAction) const;
  std::string StatusIcon(const std::string& st) const;
  std::string TypeTitle(const std::string& y, const std::string& y2) const;
  std::string TypeTitle2(const std::string& y) const;
  std::string TypeIcon(const std::string& y) const;
  std::string TypeIcon2(const std::string& y, const std::string& size) const;
  std::string YtoType(const std::string& y, const std::string& id) const;
  std::string YtoType2(const std::string& y) const;

  // ---- Dates (dates.cpp): milliseconds since 1970 UTC in local time; 0 is now.
  std::string Date(int64_t ms) const;
  std::string DateMillis(int64_t ms) const;
  std::string DateOnly(int64_t ms) const;

  // ---- Short hashes and utilities (utilities.cpp)
  std::string HashHeader(const std::string& s) const;
  std::string HashTrailer(const std::string& s) const;
  std::string Type(qarn::Graph value) const;
  std::string Config(qarn::Graph g) const;
  std::string RandomString(int64_t n) const;
  qarn::Graph MemoryInfo() const;
  std::string Normalize(const std::string& s) const;

  // ---- Older store (older_store.cpp): the holder `c` must hold a divore::Db; any other
  // holder gives each method's empty result (null, "", false, or the fixed texts below).
  qarn::Graph Components(const std::string& id, int64_t depth, qarn::Graph c) const;
  qarn::Graph Actions(const std::string& id, int64_t depth, qarn::Graph c) const;
  qarn::Graph Events(const std::string& id, qarn::Graph c) const;
  // The three heading rows, then four cells per event, action, cause and effect.
  qarn::Table EventsTable(const std::string& id, qarn::Graph c) const;
  qarn::Graph Check(const std::string& id, int64_t depth, qarn::Graph c) const;
  qarn::Graph CheckOutputs(const std::string& id, int64_t depth, qarn::Graph c) const;
  // "emtpy list" for no checklist.
  std::string CheckCSV(const std::string& id, int64_t depth, qarn::Graph c) const;
  void AddLocalAction(const std::string& refId, const std::string& objId, qarn::Graph c) const;
  void AddLocalItem(const std::string& refId, const std::string& objId, const std::string& lnk,
                    const std::string& user, qarn::Graph c) const;
  void AddSequence(const std::string& id1, const std::string& id2, qarn::Graph c) const;
  std::string Export(qarn::Graph c, const std::string& id, const std::string& format) const;
  bool CopyTree(qarn::Graph c, const std::string& src, const std::string& dest) const;
  qarn::Graph LinksOut(qarn::Graph c, const std::string& typ, const std::string& id) const;
  qarn::Graph LinksIn(qarn::Graph c, const std::string& typ, const std::string& id) const;
  std::string ElementTree(qarn::Graph c, const std::string& id) const;
  qarn::Graph DbList(qarn::Graph holder) const;
  // "database not given (programmer's error)" for another holder.
  std::string DocCompare(const std::string& idref, const std::string& id, qarn::Graph c) const;
  std::string FTree(const std::string& id, const std::string& typ, qarn::Graph c, bool embed,
                    int64_t depth) const;
  std::string TimelineGap(qarn::Graph c, int64_t id) const;

  // ---- Worksheet downloads (worksheet.cpp): the store's worksheet of `id` (the holder `c`
  // must hold a divore2::Db, else no rows) as the rows the worksheet page shows; depth "1"
  // keeps only the item's own events.
  // For toExcel: a heading, then four cells a row with style codes (colours with "true").
  qarn::Table WorksheetRows(qarn::Graph c, const std::string& id, const std::string& depth,
                            const std::string& color) const;
  // The header line "Item, Failure, Action, Risk" and the rows, quoted per RFC 4180.
  std::string WorksheetCSV(qarn::Graph c, const std::string& id, const std::string& depth) const;

  // ---- Symbols (symbols.cpp): SVG drawings, the empty text when the encoder fails.
  std::string QR(const std::string& text) const;
  std::string Datamatrix(const std::string& text) const;

  // ---- Log table and contacts (contacts.cpp)
  // The records of a Qarn record log below the working directory, opened read-only; null
  // (and a log line) when the path is refused or the file cannot be opened.
  qarn::Graph LogTable(const std::string& file) const;
  // Contacts in ".conf/sql.db" of the working directory: the password is stored as a bcrypt
  // hash.
  bool AddUser(const std::string& name, const std::string& email,
               const std::string& passwd) const;
  qarn::Graph ListUsers() const;
  // Runs the SQL object's Exec of `c` with a new verification code in obj.emailverif.
  std::string AddContact(qarn::Graph c, qarn::Graph g) const;

  // ---- Risk (risk.cpp), with the context of the risk start-up (Init); without one
  // nothing is annotated and the risk texts are empty.
  // Annotates an event or item, its sub-events and its actions with `_risk`.
  void Risk(qarn::Graph g) const;
  // Replaces the event's `_risk`; its info text (empty when the numeric risk is 0).
  std::string EventRisk(qarn::Graph e) const;
  // Option lines of "severity", "probability" or "detection" (any other name: none):
  // suggestions for a free field, and a selection whose option values are the entries'
  // labels (their first word), led by an empty entry, with a warning entry for a value
  // that no label equals. Attribute values and shown texts are escaped.
  std::string DataList(const std::string& list, const std::string& value) const;
  std::string OptionsList(const std::string& list, const std::string& value) const;

  // ---- Plans (plans.cpp): the holder `c` must hold a divore2::Db, else the empty text.
  // The plan below `id` by `typ` (empty: containment) drawn to `level` levels (0: all).
  std::string Gantt(qarn::Graph c, const std::string& id, const std::string& typ,
                    int64_t level) const;
  std::string GanttXML(qarn::Graph c, const std::string& id, const std::string& typ,
                       int64_t level) const;

 private:
  std::string workingDir_ = ".";
};

// ---- Package state. Every accessor is safe from any thread.

// `letters`: what RandomString draws from.
inline constexpr std::string_view kLetters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// `conf`: the server configuration graph, null until a server start sets it. A start may
// replace it while requests still read the previous one; a reader keeps what it got.
qarn::Graph Conf();
void SetConf(qarn::Graph conf);

// `Sev`, `Prob`, `Det` and `riskCtx`: set together by the risk start-up, read as one.
struct RiskState {
  std::vector<std::string> Sev, Prob, Det;
  std::shared_ptr<const risk::Context> riskCtx;  // null before the start-up
};
// Never null: empty lists and no context until SetRiskState.
std::shared_ptr<const RiskState> Risk();
void SetRiskState(std::shared_ptr<const RiskState> state);

// The risk start-up with the risk configuration graph: the option lists from its
// `severity`, `probability` and `detection` entries, and the risk context (its rule
// listing printed), which also becomes the risk engine's shared context. A later call
// replaces both; a null graph changes nothing.
void Init(const qarn::Graph& g);

// The package function `Date`: YYYY/MM/DD of a point in milliseconds, as FA::DateOnly.
std::string Date(int64_t ms);

// The holder rule: the object of kind T that the first child of `c` holds (the node that
// a path such as `db._this` yields); null for a null holder, one without children, or one
// whose first child holds anything else. Such a method then gives its empty result.
template <class T>
std::shared_ptr<T> Held(const qarn::Graph& c) {
  if (c.Out().empty()) return nullptr;
  const qarn::ObjectPtr* o = c.Out().front().This().get<qarn::ObjectPtr>();
  return o ? std::dynamic_pointer_cast<T>(*o) : nullptr;
}

}  // namespace vantor::fa
