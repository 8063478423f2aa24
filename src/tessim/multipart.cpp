/*
 * Streams a multipart/form-data body to a PartSink. Feed appends each chunk to a buffer and runs a
 * state machine through preamble, delimiter line, part headers and part body until no step makes
 * progress. Finish reports an error unless the closing delimiter was reached. Body bytes go to the
 * sink as soon as they cannot begin a delimiter, so a large part is never held whole.
 * MultipartBoundary pulls the boundary out of a Content-Type value for the parser's constructor.
 */
#include <strings.h>

#include "qarn/format.h"
#include "tessim/internal/multipart.h"

namespace tessim::internal {

std::string_view TrimBlanks(std::string_view s) { return qarn::Trim(s, " \t"); }

namespace {

// 16 KiB, or 16384 bytes, for one part's header block.
constexpr size_t kMaxPartHeader = 16 << 10;
constexpr size_t kMaxParts = 10000;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Parameters after the first ";" of a header value: key=value or key="quoted \" value".
template <class F>
void eachParam(std::string_view value, F f) {
  // Parsing starts after the first ';', so the media type itself is never read as a parameter; a
  // parameter without '=' ends the scan.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return;
    std::string key(TrimBlanks(value.substr(pos, eq - pos)));
    std::string v;
    size_t i = eq + 1;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // Only \" and \\ are escapes: old browsers send Windows paths unescaped.
        if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) ++i;
        v.push_back(value[i]);
      }
      pos = value.find(';', i);
    } else {
      size_t end = value.find(';', i);
      v = std::string(TrimBlanks(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      pos = end;
    }
    // Keys are lowercased so callers compare against lowercase names; values keep their case.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    f(key, std::move(v));
  }
}

}  // namespace

std::string MultipartBoundary(std::string_view contentType) {
  // Anything other than multipart/form-data, or a boundary over 70 characters, gives an empty
  // string, and so does a missing boundary parameter.
  if (!startsWithNoCase(TrimBlanks(contentType), "multipart/form-data")) return {};
  std::string boundary;
  eachParam(contentType, [&](const std::string& key, std::string v) {
    if (key == "boundary") boundary = std::move(v);
  });
  // RFC 2046: 1 to 70 characters.
  if (boundary.size() > 70) return {};
  return boundary;
}

MultipartParser::MultipartParser(std::string_view boundary, PartSink& sink)
    : delimiter_("\r\n--" + std::string(boundary)), sink_(sink), buf_("\r\n") {}

std::optional<qarn::Error> MultipartParser::Feed(std::string_view chunk) {
  if (state_ == State::Done) return std::nullopt;  // the epilogue is ignored
  buf_.append(chunk);
  bool progress = true;
  // Loops until a step makes no progress, since one chunk may complete several states.
  while (progress) {
    progress = false;
    if (auto err = step(&progress)) return err;
  }
  return std::nullopt;
}

std::optional<qarn::Error> MultipartParser::Finish() {
  // Only a consumed closing "--" delimiter reaches Done; a body that stops earlier is an error.
  if (state_ != State::Done) return qarn::Error{"unexpected end of multipart body"};
  return std::nullopt;
}

// A delimiter counts only when "--", a blank or CR follows it; text such as "--boundaryX"
// inside a part is data. Without one, *safe is how many leading bytes cannot begin one.
size_t MultipartParser::findDelimiter(size_t* safe) const {
  size_t from = 0;
  for (;;) {
    size_t at = buf_.find(delimiter_, from);
    if (at == std::string::npos) {
      *safe = buf_.size() >= delimiter_.size() ? buf_.size() - delimiter_.size() + 1 : 0;
      // Bytes before from were already ruled out by rejected matches, so they count as safe too.
      if (*safe < from) *safe = from;
      return std::string::npos;
    }
    size_t after = at + delimiter_.size();
    // Either no byte follows yet, or only a lone '-' that might become "--".
    if (after >= buf_.size() || (buf_[after] == '-' && after + 1 >= buf_.size())) {
      *safe = at;  // undecided until more bytes come
      return std::string::npos;
    }
    char c = buf_[after];
    if ((c == '-' && buf_[after + 1] == '-') || c == ' ' || c == '\t' || c == '\r') return at;
    from = at + 1;
  }
}

std::optional<qarn::Error> MultipartParser::step(bool* progress) {
  switch (state_) {
    case State::Preamble: {
      size_t keep = 0;
      size_t at = findDelimiter(&keep);
      if (at == std::string::npos) {
        // Preamble bytes that cannot start a delimiter are discarded.
        buf_.erase(0, keep);
        return std::nullopt;
      }
      buf_.erase(0, at + delimiter_.size());
      state_ = State::AfterDelimiter;
      *progress = true;
      return std::nullopt;
    }
    case State::AfterDelimiter: {
      if (buf_.size() < 2) return std::nullopt;
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::Done;
        buf_.clear();
        return std::nullopt;
      }
      size_t i = 0;
      while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
      if (buf_.size() - i < 2) {
        if (i > 256) return qarn::Error{"malformed multipart delimiter"};
        return std::nullopt;
      }
      if (buf_.compare(i, 2, "\r\n") != 0) return qarn::Error{"malformed multipart delimiter"};
      buf_.erase(0, i + 2);
      state_ = State::Headers;
      *progress = true;
      return std::nullopt;
    }
    case State::Headers: {
      // A buffer that starts with CRLF means a part with no header lines.
      size_t end = buf_.starts_with("\r\n") ? 0 : buf_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buf_.size() > kMaxPartHeader) return qarn::Error{"multipart part header too large"};
        return std::nullopt;
      }
      // Counted before parsing, so a flood of empty parts stops at kMaxParts.
      if (++parts_ > kMaxParts) return qarn::Error{"too many parts in multipart body"};
      PartHeader header;
      bool formData = false;
      std::string_view block(buf_.data(), end);
      size_t pos = 0;
      while (pos < block.size()) {
        size_t eol = block.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = block.size();
        std::string_view line = block.substr(pos, eol - pos);
        pos = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = TrimBlanks(line.substr(0, colon)), value = TrimBlanks(line.substr(colon + 1));
        // The exact lengths turn the prefix compare into a full case-insensitive name match.
        if (name.size() == 19 && startsWithNoCase(name, "content-disposition")) {
          formData = startsWithNoCase(value, "form-data");
          eachParam(value, [&](const std::string& key, std::string v) {
            if (key == "name") header.name = std::move(v);
            if (key == "filename") header.fileName = std::move(v);
          });
        } else if (name.size() == 12 && startsWithNoCase(name, "content-type")) {
          header.contentType = std::string(value);
        }
      }
      if (!formData) return qarn::Error{"multipart part without form-data disposition"};
      // Removes the header block and its blank line: 2 bytes when there are no headers, otherwise
      // the block plus 4.
      buf_.erase(0, end == 0 ? 2 : end + 4);
      state_ = State::Body;
      *progress = true;
      return sink_.Begin(header);
    }
    case State::Body: {
      size_t safe = 0;
      size_t at = findDelimiter(&safe);
      if (at == std::string::npos) {
        // Body bytes that cannot begin a delimiter go to the sink now, so a part is never held
        // whole.
        if (safe == 0) return std::nullopt;
        auto err = sink_.Data(std::string_view(buf_.data(), safe));
        buf_.erase(0, safe);
        return err;
      }
      // The CRLF before the boundary belongs to the delimiter, so the data ends just before it.
      if (auto err = sink_.Data(std::string_view(buf_.data(), at))) return err;
      buf_.erase(0, at + delimiter_.size());
      state_ = State::AfterDelimiter;
      *progress = true;
      return sink_.End();
    }
    case State::Done:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tessim::internal
