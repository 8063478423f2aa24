/*
 * Reads and writes the binary record form of a graph. BufferedReader serves bytes either from a
 * buffer refilled from a ByteReader or from a string viewed in place. binParser pulls bytes one at
 * a time through it, decodes levels with number() and values with ReadUntilZero or the chunked
 * loop, and hands each entry to a TreeBuilder. On the writing side, internal::WalkForWriting
 * drives BinaryWriter, which appends one level and value per node to a string that already starts
 * with the header and gets its end byte in finish().
 */
#include "qarn/binary.h"

#include "qarn/internal/write_walk.h"
#include "qarn/lexer.h"

namespace qarn {

// ---- buffered reading

BufferedReader::BufferedReader(ByteReader& src, size_t size) : src_(&src), buffer_(size, '\0') {}

BufferedReader::BufferedReader(std::string_view data) : view_(data) {}

// Refills the buffer from the source. It returns false when reading in place (no source), when an
// error is already kept, or when the source reports the end with a count of 0. Once error_ is set,
// every later fill returns false at once, so the reader stays ended.
bool BufferedReader::fill() {
  if (!src_ || error_) return false;
  auto r = src_->Read(buffer_.data(), buffer_.size());
  if (!r.ok()) {
    error_ = r.error;
    return false;
  }
  if (r.value == 0) return false;
  view_ = std::string_view(buffer_.data(), r.value);
  pos_ = 0;
  return true;
}

// Scans the buffered bytes with memchr, appending each stretch and refilling whenever the buffer
// is used up, so one value may span many fills. *consumed grows by the bytes taken plus the 00
// itself; it is never reset here.
bool BufferedReader::ReadUntilZero(std::string& out, int64_t* consumed) {
  for (;;) {
    if (pos_ == view_.size() && !fill()) return false;
    const char* start = view_.data() + pos_;
    size_t avail = view_.size() - pos_;
    const void* zero = std::memchr(start, 0, avail);
    size_t take = zero ? static_cast<size_t>(static_cast<const char*>(zero) - start) : avail;
    out.append(start, take);
    pos_ += take;
    *consumed += static_cast<int64_t>(take);
    // The 00 is consumed but not appended to out.
    if (zero) {
      ++pos_;
      ++*consumed;
      return true;
    }
  }
}

Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (pos_ == view_.size()) {
    // With the buffer empty, a request at least as large as the buffer goes straight to the source
    // and skips a copy. A kept error bypasses this shortcut and falls to fill, whose false return
    // leads to that error.
    if (src_ && n >= buffer_.size() && !error_) return src_->Read(buf, n);
    if (!fill()) {
      if (error_) return *error_;
      return size_t{0};
    }
  }
  size_t take = std::min(n, view_.size() - pos_);
  std::memcpy(buf, view_.data() + pos_, take);
  pos_ += take;
  return take;
}

// ---- reading records

int64_t binParser::number() {
  // Decodes a level: the lead byte's top bits give the count of following bytes, which are shifted
  // in big-endian. For example, 0x80 0xC8 gives extra 1 and v 0, then (0 << 8) | 0xC8 = 200. A
  // lead of 0xF0 or above, or input ending midway, gives -1.
  int b = byte();
  if (b < 0) return -1;
  if (b < 0x80) return b;
  int extra;
  int64_t v;
  if (b < 0xC0) {
    extra = 1;
    v = b & 0x3F;
  } else if (b < 0xE0) {
    extra = 2;
    v = b & 0x1F;
  } else if (b < 0xF0) {
    extra = 3;
    v = b & 0x0F;
  } else {
    return -1;
  }
  for (int i = 0; i < extra; ++i) {
    int c = byte();
    if (c < 0) return -1;
    v = (v << 8) | c;
  }
  return v;
}

Graph binParser::parse() {
  ended_ = false;
  // A missing or wrong header gives a null graph, but the header bytes read are still consumed and
  // counted in n_.
  int h0 = byte(), h1 = byte(), h2 = byte();
  if (h0 != 0x01 || h1 != 0x47 || h2 != 0x00) return {};
  TreeBuilder tree;
  for (;;) {
    int64_t level = number();
    // A level of 0 is the end byte; -1 means the input ran out or a lead byte was 0xF0 or above.
    // ended_ is true unless the last byte read was the end of the input.
    if (level <= 0) {
      ended_ = last_ >= 0;
      break;
    }
    int first = byte();
    if (first < 0) break;
    // Levels past kMaxDepth are dropped by the builder; clamp so the int cannot wrap.
    int at = static_cast<int>(std::min<int64_t>(level - 1, kMaxDepth));
    // Chunked value: lengths in the level form, each followed by that many bytes, until a length
    // reads as -1; a length of 0 adds nothing and the loop goes on. A cut in the input ends both
    // the value and the record, keeping the bytes read.
    if (first == 0x01) {
      std::string bytes;
      for (;;) {
        int64_t len = number();
        if (len < 0) break;
        for (int64_t i = 0; i < len; ++i) {
          int c = byte();
          if (c < 0) break;
          bytes.push_back(static_cast<char>(c));
        }
        if (last_ < 0) break;
      }
      tree.AddAt(Value(Bytes{std::move(bytes)}), at);
      if (last_ < 0) break;
      continue;
    }
    std::string text;
    bool complete = true;
    // A first byte of 00 is an empty text, still added as a node. Otherwise the byte already read
    // starts the text. ReadUntilZero leaves last_ alone, so it is set here to mark a cut-off
    // input.
    if (first != 0x00) {
      text.push_back(static_cast<char>(first));
      complete = r_.ReadUntilZero(text, &n_);
      last_ = complete ? 0 : -1;
    }
    tree.AddAt(Value(std::move(text)), at);
    if (!complete) break;
  }
  return tree.root();
}

Graph FromBinary(std::string_view bytes) {
  BufferedReader r(bytes);
  binParser p(r);
  return p.parse();
}

Graph FromBinaryReader(ByteReader& r) {
  // Reusing a large enough BufferedReader keeps its read-ahead available, so one reader can serve
  // several records in turn.
  if (auto* b = dynamic_cast<BufferedReader*>(&r); b && b->bufferSize() >= kBinaryBufferSize) {
    binParser p(*b);
    return p.parse();
  }
  BufferedReader b(r);
  binParser p(b);
  return p.parse();
}

// ---- writing

void AppendBinaryLevel(std::string& out, uint32_t level) {
  // The inverse of number(): a 10, 110 or 1110 prefix on the lead byte with the high bits, then
  // the rest big-endian. For example, 200 gives 0x80 then 0xC8, and 0x4000 gives 0xC0, 0x40, 0x00.
  // Bits above 0xFFFFFFF are masked off in the four-byte form.
  if (level < 0x80) {
    out.push_back(static_cast<char>(level));
  } else if (level < 0x4000) {
    out.push_back(static_cast<char>(0x80 | (level >> 8)));
    out.push_back(static_cast<char>(level & 0xFF));
  } else if (level < 0x200000) {
    out.push_back(static_cast<char>(0xC0 | (level >> 16)));
    out.push_back(static_cast<char>((level >> 8) & 0xFF));
    out.push_back(static_cast<char>(level & 0xFF));
  } else {
    out.push_back(static_cast<char>(0xE0 | ((level >> 24) & 0x0F)));
    out.push_back(static_cast<char>((level >> 16) & 0xFF));
    out.push_back(static_cast<char>((level >> 8) & 0xFF));
    out.push_back(static_cast<char>(level & 0xFF));
  }
}

namespace {

// The record of a graph's children; with `checked`, a value or shape the reader would not
// give back exactly fails instead of being written, and the first failure ends the walk.
class BinaryWriter {
 public:
  explicit BinaryWriter(bool checked) : checked_(checked) {}

  // In checked mode a failure returns the error instead of the record; otherwise the end byte 00
  // closes the record.
  Result<std::string> finish() {
    if (error_) return *error_;
    out_.push_back('\0');
    return std::move(out_);
  }

  // The walk's writer. A node without bytes is transparent.
  bool stop() const { return error_.has_value(); }
  bool node(const Graph& c, int level) {
    const Value& v = c.This();
    std::string_view bytes;
    if (v.isTextual()) {
      bytes = v.textView();
    } else {
      // Non-text values are turned into bytes in tmp_, which keeps them alive while bytes views
      // them.
      tmp_ = _bytes(v);
      bytes = tmp_;
    }
    if (bytes.empty()) return true;
    if (checked_) {
      // A 00 byte ends the value early; a leading 01 reads as the chunked form.
      if (bytes.find('\0') != std::string_view::npos) {
        fail("value cannot be written in binary form: zero byte");
        return false;
      }
      if (bytes[0] == '\x01') {
        fail("value cannot be written in binary form: leading byte 0x01");
        return false;
      }
    }
    // Each entry is the level, the bytes, then 00. Unchecked, a value with a 00 or a leading 01 is
    // written anyway and reads back differently.
    AppendBinaryLevel(out_, static_cast<uint32_t>(level));
    out_.append(bytes);
    out_.push_back('\0');
    return false;
  }
  void tooDeep() { fail("graph too deep to be written in binary form"); }
  void cycle() { fail("graph holds a reference cycle"); }

 private:
  // Only the first failure is kept, and only in checked mode; unchecked, depth and cycle reports
  // are dropped.
  void fail(const char* text) {
    if (checked_ && !error_) error_ = Error{text};
  }

  bool checked_;
  std::string out_{"\x01\x47\x00", 3};
  std::string tmp_;
  std::optional<Error> error_;
};

Result<std::string> writeBinary(const Graph& g, bool checked) {
  BinaryWriter w(checked);
  // The root's children are written at level 1, and the root's own value is never written.
  internal::WalkForWriting(g, 1, w);
  return w.finish();
}

}  // namespace

std::string Graph::Binary() const {
  // A null graph gives an empty string, without even a header.
  if (!p_) return {};
  return std::move(writeBinary(*this, false).value);
}

Result<std::string> Graph::CheckedBinary() const {
  if (!p_) return std::string();
  return writeBinary(*this, true);
}

}  // namespace qarn
