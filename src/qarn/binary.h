// Qarn binary form: one record per graph, values as bytes, tree shape as levels.
//
// Record (multi-byte numbers big-endian):
//   01 47 00                    header
//   level value                 one entry per node whose value bytes are not empty, in
//   ...                         depth-first order; value-less nodes are transparent (their
//                               children take their level); the root's children are level 1
//   00                          end (a level of 0)
// Level, 1 to 4 bytes:
//   0..0x7F            0lllllll
//   0x80..0x3FFF       10llllll llllllll
//   0x4000..0x1FFFFF   110lllll + 2 bytes
//   0x200000..0xFFFFFFF 1110llll + 3 bytes
//   a lead byte of 0xF0 or above reads as -1.
// Value: the value's bytes and 00 (the writer's only form: a value must hold no 00 byte and
// must not begin with 01); or, read only, chunked: 01, then chunks (a length as a level,
// then that many bytes) up to a length read as -1 or the end of the input; read as a byte
// string.
//
// Records follow each other without separator in the record log, in subtree packages and
// in the remote-function protocol.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "qarn/graph.h"

namespace qarn {

inline constexpr size_t kBinaryBufferSize = 4096;

// A source of bytes: a file, a socket.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to n bytes into buf: the count, 0 at the end of the input, or the failure.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a ByteReader through a buffer, or a byte string in place. After a failure of the
// source it reads as ended and keeps the error.
class BufferedReader : public ByteReader {
 public:
  explicit BufferedReader(ByteReader& src, size_t size = kBinaryBufferSize);
  explicit BufferedReader(std::string_view data);

  // The next byte, or -1 at the end of the input.
  int ReadByte() {
    if (pos_ == view_.size() && !fill()) return -1;
    return static_cast<uint8_t>(view_[pos_++]);
  }
  // Appends the bytes up to the next 00 to out and consumes that 00; false when the input
  // ended first. Returns the count of bytes consumed in *consumed.
  bool ReadUntilZero(std::string& out, int64_t* consumed);
  Result<size_t> Read(char* buf, size_t n) override;

  size_t bufferSize() const { return src_ ? buffer_.size() : view_.size(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool fill();

  ByteReader* src_ = nullptr;
  std::string buffer_;
  std::string_view view_;  // the buffered bytes, or the whole input when reading in place
  size_t pos_ = 0;
  std::optional<Error> error_;
};

// Reads records one after another from a buffered reader.
class binParser {
 public:
  explicit binParser(BufferedReader& r) : r_(r) {}

  // One record from the current position, rooted at a node valued "_"; null when the
  // header is missing. A record cut off by the end of the input keeps what was read.
  Graph parse();

  // Bytes consumed so far (not the bytes the buffer has read ahead).
  int64_t n() const { return n_; }
  // The last byte read, -1 at the end of the input.
  int last() const { return last_; }
  // The last record ended with its end byte, not with the end of the input.
  bool ended() const { return ended_; }

 private:
  int byte() {
    last_ = r_.ReadByte();
    if (last_ >= 0) ++n_;
    return last_;
  }
  int64_t number();

  BufferedReader& r_;
  int last_ = 0;
  int64_t n_ = 0;
  bool ended_ = false;
};

// The graph of one record; null when the header is missing.
Graph FromBinary(std::string_view bytes);
// The same from a stream, wrapped in a buffered reader unless it is one with a buffer of
// at least kBinaryBufferSize bytes (bytes read ahead by a new wrapper are lost).
Graph FromBinaryReader(ByteReader& r);

// Appends a level (0 to 0xFFFFFFF) in its 1 to 4 byte form.
void AppendBinaryLevel(std::string& out, uint32_t level);

}  // namespace qarn
