// The containers of a subtree package: a tar archive (written and read with libarchive,
// tar formats only) inside one gzip member (written and read with zlib).
//
// Package bytes:
//   gzip header   1f 8b, deflate, FNAME = the start node's id + ".gz", FCOMMENT = "QPACK-V1",
//                 MTIME = the time of packing (Unix seconds)
//   deflate data  the tar archive (ustar, pax headers only where a name needs them):
//                   "tree"            mode 0600, the nodes as Qarn binary records one after another
//                   "/file/<name>"    mode 0600, the bytes of one attached file; repeated when a
//                                     document shows the file more than once
//   gzip trailer  CRC-32 and length
// The reader inflates on demand and counts what it inflates, so a package never costs more
// than its limits, whatever its compressed size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qarn/value.h"
#include "vantor/divore2/db.h"

struct archive;

namespace divore2::internal {

inline constexpr const char* kPackComment = "QPACK-V1";

// The data starts with the gzip magic bytes.
bool isGzip(std::string_view data);

// Inflates the whole first gzip member without keeping it: its checksum and length hold
// and it inflates to at most `limit` bytes. Entries are only trusted after this, since
// gzip checks its data at the end of the stream.
Status checkGzip(std::string_view data, int64_t limit);

// Compresses what is written into one gzip member, at the default level, with the header
// fields given.
class GzipWriter {
 public:
  GzipWriter(std::string_view name, std::string_view comment, int64_t mtimeSeconds);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(std::string_view data);
  // The whole stream; the writer cannot be used after.
  qarn::Result<std::string> finish();

  struct State;

 private:
  Status deflateAll(std::string_view data, int flush);
  std::unique_ptr<State> z_;
  std::string out_;
  std::string error_;
};

// One gzip member holding `data`.
qarn::Result<std::string> gzipWithHeader(std::string_view data, std::string_view name,
                                         std::string_view comment, int64_t mtimeSeconds);

// Writes a tar archive into a gzip stream as it goes; entries are regular files with mode
// 0600.
class TarWriter {
 public:
  explicit TarWriter(GzipWriter& out);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  Status add(std::string_view name, std::string_view data);
  // Writes the end blocks; the writer cannot be used after.
  Status finish();

 private:
  ::archive* a_;
  GzipWriter& out_;
  std::string error_;  // a failure of the setup
};

struct TarEntry {
  std::string name;
  // A plain file: not a directory, device, symbolic or hard link.
  bool regular = false;
  int64_t size = 0;
};

// Reads the tar archive inside a gzip stream, entry by entry. An entry's data that is not
// read is skipped by the next call of next().
class TarReader {
 public:
  // `gz` must stay alive while the reader is used.
  TarReader(std::string_view gz, const PackageLimits& limits);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry's header into *e: true, false at the end of the archive, or the failure
  // (a broken stream, or an entry that would take the package past its total limit).
  qarn::Result<bool> next(TarEntry* e);
  // The whole data of the current entry.
  qarn::Result<std::string> data();

  struct Inflater;

 private:
  ::archive* a_ = nullptr;
  std::unique_ptr<Inflater> in_;
  int64_t size_ = 0;   // of the current entry
  std::string error_;  // a failure of the setup or of opening the stream
};

}  // namespace divore2::internal
