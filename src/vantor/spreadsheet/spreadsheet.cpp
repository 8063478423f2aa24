/*
 * ToExcel turns sheets of text cells into XLSX bytes with libxlsxwriter. It makes the temporary
 * directory and reserves a unique file in it. It then opens a workbook on that path and makes the
 * six styles once. toExcel writes each sheet cell by cell, taking the width, colour and style
 * codes off each text and cutting over-long texts. Closing the workbook writes the file, which is
 * then read back; TempFile unlinks it on every return made after the file exists.
 */
#include "vantor/spreadsheet/spreadsheet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xlsxwriter.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "qarn/logging.h"

namespace vantor::spreadsheet {
namespace {

// The six fixed styles of one workbook, in the order they are made.
struct Styles {
  // All six belong to the workbook they were made in; the plain and border styles align to the top
  // and wrap, the bold ones do neither.
  lxw_format* DefStyle;
  lxw_format* Ul;
  lxw_format* TopBorder;
  lxw_format* BoldUl;
  lxw_format* Bold;
  lxw_format* BoldLarge;
};

constexpr lxw_color_t kBorderColor = 0xCCCCCC;

lxw_format* topWrapped(lxw_workbook* wb) {
  lxw_format* f = workbook_add_format(wb);
  format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
  format_set_text_wrap(f);
  return f;
}

Styles initStyles(lxw_workbook* wb) {
  Styles s;
  s.DefStyle = topWrapped(wb);
  s.Ul = topWrapped(wb);
  format_set_bottom(s.Ul, LXW_BORDER_THIN);
  format_set_bottom_color(s.Ul, kBorderColor);
  s.TopBorder = topWrapped(wb);
  format_set_top(s.TopBorder, LXW_BORDER_THIN);
  format_set_top_color(s.TopBorder, kBorderColor);
  s.BoldUl = workbook_add_format(wb);
  format_set_bottom(s.BoldUl, LXW_BORDER_THIN);
  format_set_bottom_color(s.BoldUl, kBorderColor);
  format_set_bold(s.BoldUl);
  s.Bold = workbook_add_format(wb);
  format_set_bold(s.Bold);
  s.BoldLarge = workbook_add_format(wb);
  format_set_bold(s.BoldLarge);
  format_set_font_size(s.BoldLarge, 16);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A new style filled with the colour RRGGBB; the plain style when the text is no colour.
lxw_format* colorStyle(std::string_view rgb, lxw_workbook* wb, const Styles& s) {
  // Digits add up in base 16, so "ff0000" gives 0xFF0000; the caller passes exactly six
  // characters.
  lxw_color_t color = 0;
  for (char c : rgb) {
    int d = hexDigit(c);
    if (d < 0) return s.DefStyle;
    color = color * 16 + static_cast<lxw_color_t>(d);
  }
  lxw_format* f = topWrapped(wb);
  format_set_pattern(f, LXW_PATTERN_SOLID);
  format_set_bg_color(f, color);
  return f;
}

// Two decimal digits; 0 when they are none.
double width(std::string_view two) {
  // The caller passes the two characters after "%": "05" gives 5, while "ab" or " 5" give 0.
  int w = 0;
  for (char c : two) {
    if (c < '0' || c > '9') return 0;
    w = w * 10 + (c - '0');
  }
  return w;
}

std::string columnName(size_t col) {
  std::string name;
  // Bijective base 26, built from the last letter back: column 0 is "A" and 25 is "Z"; 27 gives n
  // 28 and letter 'B', then n 1 and letter 'A', so "AB".
  for (size_t n = col + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), char('A' + (n - 1) % 26));
  return name;
}

// The text cut to the format's length, measured as the writer measures (UTF-8 lead bytes).
std::string fitted(std::string_view text, const std::string& sheet, size_t row, size_t col) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars <= kMaxCellChars) return std::string(text);
  size_t markChars = 0;
  for (unsigned char c : kCutMark) markChars += (c & 0xC0) != 0x80;
  // The mark is three characters, so 32,764 characters of text are kept and the cell holds exactly
  // 32,767.
  const size_t keep = kMaxCellChars - markChars;
  size_t end = 0, seen = 0;
  for (; end < text.size(); ++end) {
    // end stops at the lead byte of character number keep, counting from 0. The prefix therefore
    // holds keep whole characters and never splits a multi-byte one.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == keep) break;
  }
  QLOGF("ToExcel: sheet %s cell %s%d cut from %d to %d characters", qarn::logging::LogValue(sheet),
        columnName(col), static_cast<int64_t>(row + 1), static_cast<int64_t>(chars),
        static_cast<int64_t>(kMaxCellChars));
  std::string out(text.substr(0, end));
  out += kCutMark;
  return out;
}

lxw_worksheet* sheetNamed(lxw_workbook* wb, const std::string& name) {
  // A second sheet with the same name gets the first one's worksheet, so its rows go into that
  // sheet and cells at the same place are written again.
  if (lxw_worksheet* ws = workbook_get_worksheet_by_name(wb, name.c_str())) return ws;
  if (workbook_validate_sheet_name(wb, name.c_str()) == LXW_NO_ERROR)
    return workbook_add_worksheet(wb, name.c_str());
  // The rows are kept under the writer's default name rather than lost.
  QLOGF("ToExcel: sheet name %s refused by the format; written under a default name",
        qarn::logging::LogValue(name));
  return workbook_add_worksheet(wb, nullptr);
}

void toExcel(const SpreadSheet& sheet, lxw_workbook* wb, const Styles& s) {
  lxw_worksheet* ws = sheetNamed(wb, sheet.Name);
  if (!ws) return;
  // Paper size 9 is A4; "&C&P" centres the page number in the footer.
  worksheet_set_paper(ws, 9);
  worksheet_set_landscape(ws);
  worksheet_set_footer(ws, "&C&P");
  worksheet_set_margins(ws, 0.5, 0.5, 0.5, 0.5);
  size_t outside = 0;
  for (size_t r = 0; r < sheet.Fields.size(); ++r) {
    const auto& row = sheet.Fields[r];
    for (size_t j = 0; j < row.size(); ++j) {
      // Cells past the format's last row or column are counted and reported once per sheet, after
      // the loop.
      if (r >= LXW_ROW_MAX || j >= LXW_COL_MAX) {
        ++outside;
        continue;
      }
      const auto rr = static_cast<lxw_row_t>(r);
      const auto cc = static_cast<lxw_col_t>(j);
      std::string_view text = row[j];
      // The width code is taken only when the text has at least three characters, so "%1" stays as
      // the value. A later width for the same column replaces an earlier one.
      if (text.size() >= 3 && text[0] == '%') {
        worksheet_set_column(ws, cc, cc, width(text.substr(1, 2)), nullptr);
        text.remove_prefix(3);
      }
      lxw_format* style = s.DefStyle;
      // Seven characters that start with "#" are always taken off, even when they are no colour:
      // "#zzzzzzx" writes "x" in the plain style.
      if (text.size() >= 7 && text[0] == '#') {
        style = colorStyle(text.substr(1, 6), wb, s);
        text.remove_prefix(7);
      } else {
        struct Code {
          std::string_view code;
          lxw_format* style;
        };
        const Code codes[] = {{"**", s.Bold}, {"*2*", s.BoldLarge}, {"__", s.Ul},
                              {"--", s.TopBorder}, {"_*", s.BoldUl}};
        for (const Code& c : codes) {
          if (text.starts_with(c.code)) {
            style = c.style;
            text.remove_prefix(c.code.size());
            break;
          }
        }
      }
      worksheet_write_string(ws, rr, cc, fitted(text, sheet.Name, r, j).c_str(), style);
    }
  }
  if (outside > 0)
    QLOGF("ToExcel: sheet %s: %d cells beyond the format's rows or columns not written",
          qarn::logging::LogValue(sheet.Name), static_cast<int64_t>(outside));
}

// The private output file; removed when it goes out of scope.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::pair<qarn::Bytes, std::optional<qarn::Error>> ToExcel(const std::vector<SpreadSheet>& sheets,
                                                           const std::string& tempDir) {
  // EEXIST is accepted even when a plain file has that name; mkstemp then fails, and its error
  // names the directory.
  if (::mkdir(tempDir.c_str(), 0700) != 0 && errno != EEXIST)
    return {{}, qarn::Error{"ToExcel: cannot make " + tempDir + ": " + std::strerror(errno)}};
  TempFile out;
  std::string name = tempDir + "/xlsx-XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0)
    return {{}, qarn::Error{"ToExcel: cannot make a file in " + tempDir + ": " + std::strerror(errno)}};
  ::close(fd);
  // The path is set only after mkstemp succeeded, so an earlier return leaves nothing to unlink.
  out.path = name;

  lxw_workbook_options options{};
  // The writer's own temporary files go into the same directory.
  options.tmpdir = const_cast<char*>(tempDir.c_str());
  lxw_workbook* wb = workbook_new_opt(out.path.c_str(), &options);
  if (!wb) return {{}, qarn::Error{"ToExcel: cannot make a workbook"}};
  Styles styles = initStyles(wb);
  // The writer's default sheet comes first and is kept only when a sheet names it.
  bool keepDefault = sheets.empty();
  for (const SpreadSheet& s : sheets) keepDefault = keepDefault || s.Name == "Sheet1";
  if (keepDefault) workbook_add_worksheet(wb, "Sheet1");
  for (const SpreadSheet& s : sheets) toExcel(s, wb, styles);

  lxw_error err = workbook_close(wb);
  std::optional<qarn::Error> failure;
  if (err != LXW_NO_ERROR) failure = qarn::Error{std::string("ToExcel: ") + lxw_strerror(err)};
  // The file is read even after a writer error, so the bytes are whatever was written.
  std::ifstream in(out.path, std::ios::binary);
  qarn::Bytes bytes{std::string(std::istreambuf_iterator<char>(in), {})};
  // Reading to the end sets eof, so only a stream that failed before the end reports an error, and
  // a writer error takes precedence.
  if (!in.good() && !in.eof() && !failure) failure = qarn::Error{"ToExcel: cannot read the workbook"};
  return {std::move(bytes), std::move(failure)};
}

}  // namespace vantor::spreadsheet
