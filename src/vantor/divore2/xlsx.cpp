/*
 * Reads the cells of an XLSX workbook held in memory: libzip opens the bytes, and each XML part is
 * streamed through expat into a handler that turns element and text events into relationships,
 * sheet names, shared strings or rows. Workbook::Open follows the package relationships to the
 * workbook part, then reads its sheet list, its relationships and the shared strings, keeping only
 * the sheets whose relationship type is a worksheet. rows(i) parses one of those sheets later,
 * against the shared strings read at open. The Zip member counts inflated bytes over every part it
 * parses, so limits hold per part and per workbook. Failures come back as a qarn::Error starting
 * with "xlsx: " and naming the part.
 */
#include "vantor/divore2/xlsx.h"

#include <expat.h>
#include <string.h>
#include <zip.h>

#include <unordered_map>

#include "qarn/format.h"

namespace divore2::xlsx {

namespace {

constexpr int64_t kMaxPart = int64_t{64} << 20;       // inflated bytes of one part
constexpr int64_t kMaxInflated = int64_t{256} << 20;  // of all parts of a workbook
constexpr size_t kMaxColumns = 16384;                 // A to XFD
constexpr int64_t kMaxCells = 4'000'000;              // held for one sheet, gaps included
constexpr int64_t kMaxText = int64_t{256} << 20;      // cell text held for one sheet
// Bytes read by one zip_fread and fed to expat at once; the buffer lives on the stack of parse().
constexpr size_t kReadChunk = 64 * 1024;

std::string_view localName(const XML_Char* name) {
  // The parser is made without namespace processing, so names arrive with their prefix ("x:row");
  // handlers compare only the text after the last colon.
  const char* colon = strrchr(name, ':');
  return colon ? colon + 1 : name;
}

// The attribute of that local name, or null.
const XML_Char* attribute(const XML_Char** atts, std::string_view local) {
  // Expat passes attributes as name, value pairs ending in a null name; a null array gives null.
  for (; atts && atts[0]; atts += 2)
    if (localName(atts[0]) == local) return atts[1];
  return nullptr;
}

// The events of one XML part.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view, const XML_Char**) {}
  virtual void end(std::string_view) {}
  virtual void text(std::string_view) {}
  // Stops the parse at once.
  void fail(std::string e) {
    // Only the first error is kept; stopping makes XML_Parse return an error status, and parse()
    // reads h.error first so this message wins over expat's.
    if (error.empty()) error = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
  // Set by Zip::parse before any event arrives; fail() needs it to stop the parse.
  XML_Parser parser = nullptr;
  std::string error;
};

// The directory part of a part name ("xl/workbook.xml" -> "xl").
std::string_view directoryOf(std::string_view part) {
  // A name without a slash ("book.xml") has the empty directory.
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash);
}

// A relationship target as a part name: absolute targets from the package root, others
// from the directory of the part that names them.
std::string resolveTarget(std::string_view base, std::string_view target) {
  // Example: base "xl/worksheets/sheet1.xml" and target "../media/a.png" give "xl/worksheets",
  // then ".." pops to "xl", then "xl/media/a.png". A ".." at the root is dropped and empty or "."
  // segments are skipped, so the result never climbs above the package root.
  std::vector<std::string_view> segments;
  auto push = [&](std::string_view path) {
    while (!path.empty()) {
      size_t slash = path.find('/');
      std::string_view s = path.substr(0, slash);
      if (s == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (!s.empty() && s != ".") {
        segments.push_back(s);
      }
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  };
  if (!target.starts_with('/')) push(directoryOf(base));
  push(target);
  std::string out;
  for (std::string_view s : segments) {
    if (!out.empty()) out.push_back('/');
    out += s;
  }
  return out;
}

// Relationships of a part: id -> (type, target part).
struct Relationships : XmlHandler {
  // The part whose relationships these are ("" for the package's own), used to resolve relative
  // targets.
  explicit Relationships(std::string base) : base_(std::move(base)) {}
  struct Rel {
    std::string type;
    std::string target;
  };
  std::unordered_map<std::string, Rel> byId;
  // ordered keeps document order for find(); byId serves lookups by a sheet's relationship id, and
  // emplace keeps the first of duplicate ids.
  std::vector<Rel> ordered;

  void start(std::string_view name, const XML_Char** atts) override {
    if (name != "Relationship") return;
    const char* id = attribute(atts, "Id");
    const char* type = attribute(atts, "Type");
    const char* target = attribute(atts, "Target");
    const char* mode = attribute(atts, "TargetMode");
    // Incomplete elements and external targets (outside the package) are skipped.
    if (!id || !type || !target || (mode && std::string_view(mode) == "External")) return;
    Rel r{type, resolveTarget(base_, target)};
    ordered.push_back(r);
    byId.emplace(id, std::move(r));
  }
  // The target of the first relationship whose type ends in "/" + kind.
  std::string find(std::string_view kind) const {
    for (const Rel& r : ordered) {
      std::string_view t = r.type;
      // The "/" test makes "officeDocument" match ".../relationships/officeDocument" but not a
      // type that merely ends in those letters; the size test keeps the index in range.
      if (t.size() > kind.size() && t.ends_with(kind) && t[t.size() - kind.size() - 1] == '/')
        return r.target;
    }
    return {};
  }

 private:
  std::string base_;
};

struct WorkbookSheets : XmlHandler {
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
  void start(std::string_view name, const XML_Char** atts) override {
    if (name != "sheet") return;
    const char* n = attribute(atts, "name");
    // The local name "id" matches the prefixed "r:id"; a sheet without it is skipped, one without
    // a name gets "".
    const char* id = attribute(atts, "id");
    if (id) sheets.emplace_back(n ? n : "", id);
  }
};

// Each si element becomes one string, in order, joining the text of all its t elements (rich-text
// runs included) and skipping phonetic runs; the counter allows nested rPh.
struct SharedStrings : XmlHandler {
  std::vector<std::string>& out;
  explicit SharedStrings(std::vector<std::string>& o) : out(o) {}
  std::string current;
  bool inItem = false, inText = false;
  int phonetic = 0;

  void start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      inItem = true;
      current.clear();
    } else if (name == "rPh") {
      ++phonetic;
    } else if (name == "t" && inItem && phonetic == 0) {
      inText = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "t") {
      inText = false;
    } else if (name == "rPh") {
      --phonetic;
    } else if (name == "si" && inItem) {
      inItem = false;
      // Pushed at the end of si, so a string's position in out is the index that "s" cells name.
      out.push_back(std::move(current));
    }
  }
  void text(std::string_view s) override {
    if (inText) current += s;
  }
};

// The column of a cell reference ("B3" -> 1); -1 when it names none.
int64_t columnOf(const char* ref) {
  // Letters read base 26, any case: "B3" gives 2 - 1 = 1, "AA1" gives 27 - 1 = 26. The value is
  // capped at kMaxColumns once it passes it, so long letter runs cannot overflow; endCell then
  // refuses it. Null or no letters gives -1.
  int64_t col = 0;
  size_t letters = 0;
  for (; ref && ((*ref >= 'A' && *ref <= 'Z') || (*ref >= 'a' && *ref <= 'z')); ++ref) {
    col = col * 26 + ((*ref | 0x20) - 'a' + 1);
    if (col > static_cast<int64_t>(kMaxColumns)) return static_cast<int64_t>(kMaxColumns);
    ++letters;
  }
  return letters ? col - 1 : -1;
}

// Builds one vector of texts per non-empty row, indexed by column, with gaps filled by empty
// strings.
struct SheetCells : XmlHandler {
  const std::vector<std::string>& shared;
  SheetRows& rows;
  SheetCells(const std::vector<std::string>& s, SheetRows& r) : shared(s), rows(r) {}

  std::vector<std::string> row;
  bool inData = false, inRow = false, inCell = false, inValue = false, inInline = false,
       inText = false;
  int phonetic = 0;
  std::string type, cell;
  size_t column = 0, nextColumn = 0;
  // cells counts held cells, gaps included, against kMaxCells; textBytes is the sheet's total cell
  // text against kMaxText.
  int64_t cells = 0, textBytes = 0;

  void start(std::string_view name, const XML_Char** atts) override {
    if (name == "sheetData") {
      inData = true;
    } else if (name == "row" && inData) {
      inRow = true;
      row.clear();
      nextColumn = 0;
    } else if (name == "c" && inRow) {
      inCell = true;
      int64_t col = columnOf(attribute(atts, "r"));
      // A cell without a usable reference takes the column after the previous cell; the first such
      // cell of a row takes 0.
      column = col < 0 ? nextColumn : static_cast<size_t>(col);
      const char* t = attribute(atts, "t");
      type = t ? t : "";
      cell.clear();
    } else if (name == "v" && inCell) {
      inValue = true;
    } else if (name == "is" && inCell) {
      inInline = true;
    } else if (name == "rPh") {
      ++phonetic;
    } else if (name == "t" && inInline && phonetic == 0) {
      inText = true;
    }
  }

  void text(std::string_view s) override {
    if (!inValue && !inText) return;
    // Bounds one cell's raw text before it grows further.
    if (static_cast<int64_t>(cell.size() + s.size()) > kMaxText) {
      fail("sheet too large");
      return;
    }
    cell += s;
  }

  void end(std::string_view name) override {
    if (name == "v") {
      inValue = false;
    } else if (name == "t") {
      inText = false;
    } else if (name == "rPh") {
      --phonetic;
    } else if (name == "is") {
      inInline = false;
    } else if (name == "c" && inCell) {
      inCell = false;
      endCell();
    } else if (name == "row" && inRow) {
      inRow = false;
      bool empty = true;
      for (const auto& c : row) empty = empty && c.empty();
      if (empty) {
        // A row whose cells are all empty is dropped and its cells returned to the budget, so
        // blank rows cost nothing; the rows kept are therefore not numbered as in the sheet.
        cells -= static_cast<int64_t>(row.size());
      } else {
        rows.push_back(std::move(row));
      }
      row.clear();
    } else if (name == "sheetData") {
      inData = false;
    }
  }

  void endCell() {
    std::string value;
    // "s" cells hold an index into the shared strings and fail when it is out of range; "b" cells
    // become TRUE or FALSE; every other type keeps its raw text.
    if (type == "s") {
      int64_t i = -1;
      if (!qarn::ParseInt64(cell, &i) || i < 0 || i >= static_cast<int64_t>(shared.size())) {
        fail("shared string " + cell + " is missing");
        return;
      }
      value = shared[static_cast<size_t>(i)];
    } else if (type == "b") {
      value = cell == "1" ? "TRUE" : cell == "0" ? "FALSE" : cell;
    } else {
      value = std::move(cell);
    }
    if (column >= kMaxColumns) {
      fail("cell outside the sheet");
      return;
    }
    // Example: an empty row and a cell in column 2 resize it to 3 and add 3 to cells.
    if (column >= row.size()) {
      cells += static_cast<int64_t>(column + 1 - row.size());
      row.resize(column + 1);
    }
    textBytes += static_cast<int64_t>(value.size());
    if (cells > kMaxCells || textBytes > kMaxText) {
      fail("sheet too large");
      return;
    }
    row[column] = std::move(value);
    nextColumn = column + 1;
  }
};

}  // namespace

// Owns the archive handle; inflated is never reset, so kMaxInflated bounds Open and every later
// rows() call together.
struct Workbook::Zip {
  zip_t* z = nullptr;
  int64_t inflated = 0;

  ~Zip() {
    if (z) zip_discard(z);
  }

  // Parses a part through the handler. A part that is not in the file is `missing`.
  std::optional<qarn::Error> parse(const std::string& part, XmlHandler& h, bool* missing = nullptr) {
    // With `missing` given, an absent part is reported there instead of as an error.
    zip_int64_t i = zip_name_locate(z, part.c_str(), 0);
    if (i < 0) {
      if (missing) {
        *missing = true;
        return std::nullopt;
      }
      return qarn::Error{"xlsx: " + part + " is missing"};
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // The declared size is checked before reading; when the size is unknown, only the counting in
    // the read loop bounds the part.
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE) &&
        (st.size > static_cast<zip_uint64_t>(kMaxPart) ||
         inflated + static_cast<int64_t>(st.size) > kMaxInflated))
      return qarn::Error{"xlsx: " + part + " is too large"};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) return qarn::Error{"xlsx: " + part + ": " + zip_strerror(z)};

    // A new parser for each part, freed on every path out of the loop.
    XML_Parser p = XML_ParserCreate(nullptr);
    h.parser = p;
    XML_SetUserData(p, &h);
    XML_SetElementHandler(
        p,
        [](void* u, const XML_Char* name, const XML_Char** atts) {
          static_cast<XmlHandler*>(u)->start(localName(name), atts);
        },
        [](void* u, const XML_Char* name) { static_cast<XmlHandler*>(u)->end(localName(name)); });
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int n) {
      static_cast<XmlHandler*>(u)->text(std::string_view(s, static_cast<size_t>(n)));
    });
    // The parts of a workbook have no document type; refusing one refuses entity tricks.
    XML_SetStartDoctypeDeclHandler(
        p, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
          static_cast<XmlHandler*>(u)->fail("document type declarations are not allowed");
        });

    std::string error;
    char buf[kReadChunk];
    int64_t read = 0;
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        error = zip_file_strerror(f);
        break;
      }
      read += n;
      inflated += n;
      if (read > kMaxPart || inflated > kMaxInflated) {
        error = "too large";
        break;
      }
      // The last call, with no bytes and isFinal set, lets expat report a document that ends
      // early.
      bool parsed = XML_Parse(p, buf, static_cast<int>(n), n == 0) == XML_STATUS_OK;
      if (!h.error.empty()) {
        error = h.error;
        break;
      }
      if (!parsed) {
        error = qarn::Sprintf("%s at line %d", XML_ErrorString(XML_GetErrorCode(p)),
                              static_cast<int64_t>(XML_GetCurrentLineNumber(p)));
        break;
      }
      if (n == 0) break;
    }
    XML_ParserFree(p);
    zip_fclose(f);
    if (!error.empty()) return qarn::Error{"xlsx: " + part + ": " + error};
    return std::nullopt;
  }
};

Workbook::Workbook() : zip_(std::make_unique<Zip>()) {}
Workbook::~Workbook() = default;

qarn::Result<std::unique_ptr<Workbook>> Workbook::Open(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  std::unique_ptr<Workbook> wb(new Workbook());
  // With freep 0 libzip reads the caller's buffer in place, so the bytes must stay valid while the
  // Workbook is used, rows() included.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src) {
    wb->zip_->z = zip_open_from_source(src, ZIP_RDONLY, &err);
    // On failure the source is freed here; once the archive opens it owns the source.
    if (!wb->zip_->z) zip_source_free(src);
  }
  if (!wb->zip_->z) {
    std::string text = std::string("xlsx: ") + zip_error_strerror(&err);
    zip_error_fini(&err);
    return qarn::Error{text};
  }
  zip_error_fini(&err);

  // The package's relationships name the workbook part.
  Relationships root("");
  bool missing = false;
  // A missing package relationships part is no error: the workbook is then taken at
  // "xl/workbook.xml".
  if (auto e = wb->zip_->parse("_rels/.rels", root, &missing)) return *e;
  std::string workbook = root.find("officeDocument");
  if (workbook.empty()) workbook = "xl/workbook.xml";

  WorkbookSheets sheets;
  if (auto e = wb->zip_->parse(workbook, sheets)) return *e;
  std::string dir(directoryOf(workbook));
  // Example: "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; "workbook.xml" at the root
  // gives "_rels/workbook.xml.rels".
  std::string relsPart = (dir.empty() ? "" : dir + "/") + "_rels/" +
                         workbook.substr(dir.empty() ? 0 : dir.size() + 1) + ".rels";
  // The workbook part is the base, so sheet targets resolve from its directory.
  Relationships rels(workbook);
  if (auto e = wb->zip_->parse(relsPart, rels)) return *e;

  std::string sharedPart = rels.find("sharedStrings");
  if (!sharedPart.empty()) {
    SharedStrings h(wb->shared_);
    missing = false;
    // A named but absent shared strings part leaves the list empty, and any "s" cell then fails in
    // rows().
    if (auto e = wb->zip_->parse(sharedPart, h, &missing)) return *e;
  }
  for (auto& [name, id] : sheets.sheets) {
    auto r = rels.byId.find(id);
    // Chart sheets and other kinds hold no cells.
    if (r == rels.byId.end() || !r->second.type.ends_with("/worksheet")) continue;
    // names_ and parts_ grow together in workbook order, so index i of rows() names the same sheet
    // in both.
    wb->names_.push_back(name);
    wb->parts_.push_back(r->second.target);
  }
  return wb;
}

// Each call parses the sheet again and adds its bytes to the workbook's inflated total.
qarn::Result<SheetRows> Workbook::rows(size_t i) {
  if (i >= parts_.size()) return qarn::Error{"xlsx: no such sheet"};
  SheetRows rows;
  SheetCells h(shared_, rows);
  if (auto e = zip_->parse(parts_[i], h)) return *e;
  return rows;
}

}  // namespace divore2::xlsx
