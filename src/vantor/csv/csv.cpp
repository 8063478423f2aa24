/*
 * Splits one CSV line into fields and turns a whole text into rows keyed by column name.
 * ReadString runs every line that is not a comment through Split and takes the first such line as
 * the header. It then trims each cell and strips any pair of surrounding quotes that Split left in
 * place.
 */
#include "vantor/csv/csv.h"

#include <algorithm>

#include "vantor/strings/text.h"

namespace vantor::csv {

std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;   // the current field's first byte
  size_t open = 0;    // the quote that opened the last quoted part
  size_t close = 0;   // the quote that closed it
  bool quoted = false, pending = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && line[i - 1] != '\\') {
        quoted = false;
        pending = true;
        close = i;
      }
      continue;
    }
    if (c == ',') {
      if (pending) {
        // The field is only the text between the quotes; bytes before the opening quote or after
        // the closing one are dropped, so pre"q"post gives q.
        out.emplace_back(line.substr(open + 1, close - open - 1));
      } else {
        out.emplace_back(line.substr(start, i - start));
      }
      pending = false;
      start = i + 1;
    } else if (c == '"') {
      quoted = true;
      open = i;
    }
  }
  if (pending) {
    // Up to the line's last byte, which is the closing quote when nothing follows it.
    size_t end = std::max(open + 1, line.size() - 1);
    out.emplace_back(line.substr(open + 1, end - open - 1));
  } else {
    // An unclosed quoted part reaches here with pending false, so its field keeps the opening
    // quote; after a trailing comma start equals line.size() and the field is empty.
    out.emplace_back(line.substr(std::min(start, line.size())));
  }
  return out;
}

qarn::Result<std::vector<Row>> ReadString(std::string_view text) {
  std::vector<Row> rows;
  std::vector<std::string> header;
  bool haveHeader = false;
  strings::LineScanner lines(text);
  std::string_view line;
  while (lines.Next(&line)) {
    if (line.starts_with('#')) continue;
    std::vector<std::string> fields = Split(line);
    if (!haveHeader) {
      for (const auto& f : fields) header.emplace_back(strings::TrimSpace(f));
      haveHeader = true;
      continue;
    }
    Row row;
    for (size_t i = 0; i < fields.size() && i < header.size(); ++i) {
      std::string_view cell = strings::TrimSpace(fields[i]);
      if (!cell.empty() && cell.front() == '"' && cell.back() == '"') {
        cell = cell.size() >= 2 ? cell.substr(1, cell.size() - 2) : std::string_view();
      }
      // Two columns with the same trimmed name write the same key, and the later cell wins.
      if (!cell.empty()) row[header[i]] = std::string(cell);
    }
    rows.push_back(std::move(row));
  }
  // A scanner error, such as an over-long line, discards every row read so far.
  if (lines.error()) return *lines.error();
  return rows;
}

}  // namespace vantor::csv
