/*
 * Gzip and tar helpers for packages. checkGzip inflates a whole input only to prove that it is
 * complete and within a size limit. GzipWriter deflates into an in-memory buffer with a gzip
 * header. TarWriter passes every block libarchive writes into a GzipWriter, so TarWriter::finish
 * must come before GzipWriter::finish. TarReader inflates on demand through Inflater, so next then
 * data for each entry reads the tar without holding the whole inflated package. An error stored in
 * a writer's or reader's constructor is returned by its first later call.
 */
#include "vantor/divore2/internal/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>

namespace divore2::internal {

namespace {

// Output step for each inflate or deflate round, and the size of the read buffers.
constexpr size_t kChunk = 64 * 1024;
// The error number libarchive uses for failures without an errno.
constexpr int kMiscError = -1;

// Falls back to a fixed text when there is no archive or libarchive holds no message.
std::string archiveError(struct archive* a) {
  const char* s = a ? archive_error_string(a) : nullptr;
  return s ? s : "archive failure";
}

struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

// Checks only the two gzip signature bytes, not whether the stream is valid.
bool isGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

// Output goes to a scratch buffer that is overwritten each round; only its total counts. For
// example, with a limit of 100000, the second full round brings the total to 131072 and fails.
// Reading ends at the first member's end, and any bytes after it are not looked at.
Status checkGzip(std::string_view data, int64_t limit) {
  z_stream z{};
  // 15 + 16 window bits accept a gzip wrapper only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return qarn::Error{"gzip: cannot start the stream"};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  std::unique_ptr<char[]> scratch(new char[kChunk]);
  int64_t total = 0;
  Status result;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(scratch.get());
    z.avail_out = kChunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    // The total is counted before rc is checked, so a last partial chunk also counts toward the
    // limit.
    total += static_cast<int64_t>(kChunk - z.avail_out);
    if (total > limit) {
      result = qarn::Error{"package too large"};
      break;
    }
    if (rc == Z_STREAM_END) break;
    // Fresh output space each round: no progress means the input ran out.
    if (rc == Z_BUF_ERROR) {
      result = qarn::Error{"gzip: unexpected end of the stream"};
      break;
    }
    if (rc != Z_OK) {
      result = qarn::Error{std::string("gzip: ") + (z.msg ? z.msg : "broken stream")};
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

// The header texts live here beside the stream, because the header points into them until zlib
// writes its first output.
struct GzipWriter::State {
  z_stream z{};
  bool ready = false;
  // zlib reads the header texts up to their zero byte when it makes the first output.
  std::string name, comment;
  gz_header header{};
};

GzipWriter::GzipWriter(std::string_view name, std::string_view comment, int64_t mtimeSeconds)
    : z_(std::make_unique<State>()) {
  z_->name = name;
  z_->comment = comment;
  if (deflateInit2(&z_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    error_ = "gzip: cannot start the stream";
    return;
  }
  z_->ready = true;
  gz_header& h = z_->header;
  // Negative times are clamped to 0 because the header field is unsigned.
  h.time = static_cast<uLong>(std::max<int64_t>(mtimeSeconds, 0));
  h.os = 3;  // Unix
  h.name = reinterpret_cast<Bytef*>(z_->name.data());
  h.comment = reinterpret_cast<Bytef*>(z_->comment.data());
  if (deflateSetHeader(&z_->z, &h) != Z_OK) error_ = "gzip: cannot set the header";
}

GzipWriter::~GzipWriter() {
  if (z_->ready) deflateEnd(&z_->z);
}

// Input is fed in slices of at most 1 GiB, and output grows out_ one chunk at a time, cut back to
// what was produced. Once error_ is set, every call returns that same text.
Status GzipWriter::deflateAll(std::string_view data, int flush) {
  if (!error_.empty()) return qarn::Error{error_};
  z_stream& z = z_->z;
  do {
    // avail_in is 32 bits wide.
    uInt n = static_cast<uInt>(std::min<size_t>(data.size(), size_t{1} << 30));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = n;
    data.remove_prefix(n);
    // Only the last slice carries the caller's flush. A 3 GiB input gets Z_NO_FLUSH, Z_NO_FLUSH,
    // then flush. With empty data the single slice is empty and still carries flush.
    const int f = data.empty() ? flush : Z_NO_FLUSH;
    int rc;
    do {
      size_t used = out_.size();
      out_.resize(used + kChunk);
      z.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
      z.avail_out = kChunk;
      rc = deflate(&z, f);
      out_.resize(used + kChunk - z.avail_out);
      if (rc == Z_STREAM_ERROR) {
        error_ = "gzip: stream failure";
        return qarn::Error{error_};
      }
    } while (z.avail_out == 0);
    if (f == Z_FINISH && rc != Z_STREAM_END) {
      error_ = "gzip: the stream did not end";
      return qarn::Error{error_};
    }
  } while (!data.empty());
  return std::nullopt;
}

Status GzipWriter::write(std::string_view data) {
  if (data.empty()) return std::nullopt;
  return deflateAll(data, Z_NO_FLUSH);
}

qarn::Result<std::string> GzipWriter::finish() {
  if (qarn::Status e = deflateAll({}, Z_FINISH); !e.ok()) return *e.error();
  // A finished stream refuses any later write or finish, and out_ is moved out to the caller.
  error_ = "gzip: the stream is finished";
  return std::move(out_);
}

qarn::Result<std::string> gzipWithHeader(std::string_view data, std::string_view name,
                                         std::string_view comment, int64_t mtimeSeconds) {
  GzipWriter gz(name, comment, mtimeSeconds);
  if (qarn::Status e = gz.write(data); !e.ok()) return *e.error();
  return gz.finish();
}

// ---- writing tar

TarWriter::TarWriter(GzipWriter& out) : a_(archive_write_new()), out_(out) {
  // Forwards each block libarchive writes into the GzipWriter. A gzip failure becomes
  // ARCHIVE_FATAL carrying the writer's text.
  auto write = [](struct archive* a, void* self, const void* buf, size_t n) -> la_ssize_t {
    auto* w = static_cast<TarWriter*>(self);
    if (qarn::Status e = w->out_.write(std::string_view(static_cast<const char*>(buf), n)); !e.ok()) {
      archive_set_error(a, kMiscError, "%s", e.errorText().c_str());
      return ARCHIVE_FATAL;
    }
    return static_cast<la_ssize_t>(n);
  };
  if (!a_) {
    error_ = "tar: out of memory";
    return;
  }
  // No blocking: the archive ends right after its two end blocks.
  if (archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
      archive_write_add_filter_none(a_) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a_, 0) != ARCHIVE_OK ||
      archive_write_open(a_, this, nullptr, write, nullptr) != ARCHIVE_OK)
    error_ = archiveError(a_);
}

TarWriter::~TarWriter() {
  if (a_) archive_write_free(a_);
}

// Each entry is a regular file with mode 0600 and its size set before the data. Header and finish
// warnings are accepted; only results below ARCHIVE_WARN fail.
Status TarWriter::add(std::string_view name, std::string_view data) {
  if (!error_.empty()) return qarn::Error{error_};
  std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
  if (!e) return qarn::Error{"tar: out of memory"};
  archive_entry_set_pathname_utf8(e.get(), std::string(name).c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0600);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
  if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return qarn::Error{archiveError(a_)};
  size_t done = 0;
  // archive_write_data may take fewer bytes than offered, so the loop writes until everything is
  // taken.
  while (done < data.size()) {
    la_ssize_t n = archive_write_data(a_, data.data() + done, data.size() - done);
    if (n <= 0) return qarn::Error{archiveError(a_)};
    done += static_cast<size_t>(n);
  }
  if (archive_write_finish_entry(a_) < ARCHIVE_WARN) return qarn::Error{archiveError(a_)};
  return std::nullopt;
}

// Closing writes the end blocks through the callback into the GzipWriter, whose finish must come
// afterwards.
Status TarWriter::finish() {
  if (!error_.empty()) return qarn::Error{error_};
  if (archive_write_close(a_) != ARCHIVE_OK) return qarn::Error{archiveError(a_)};
  return std::nullopt;
}

// ---- reading gzip and tar

// Inflates the gzip member on demand for libarchive, counting every byte it hands on.
struct TarReader::Inflater {
  z_stream z{};
  bool ready = false;
  bool ended = false;
  // Inflated bytes handed to libarchive so far, compared against limit (limits.total).
  int64_t inflated = 0;
  int64_t limit = 0;
  char out[kChunk];

  // Inflates until at least one byte is out or the stream ends, then returns 0 on later calls.
  // Z_BUF_ERROR here means the input ran out mid-stream. With a limit of 100000, the second
  // 65536-byte chunk brings the count to 131072 and fails.
  static la_ssize_t read(struct archive* a, void* self, const void** buf) {
    auto* in = static_cast<Inflater*>(self);
    if (in->ended) return 0;
    in->z.next_out = reinterpret_cast<Bytef*>(in->out);
    in->z.avail_out = kChunk;
    while (in->z.avail_out == kChunk) {
      int rc = inflate(&in->z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        in->ended = true;
        break;
      }
      if (rc == Z_BUF_ERROR) {
        archive_set_error(a, kMiscError, "gzip: unexpected end of the stream");
        return ARCHIVE_FATAL;
      }
      if (rc != Z_OK) {
        archive_set_error(a, kMiscError, "gzip: %s",
                          in->z.msg ? in->z.msg : "broken stream");
        return ARCHIVE_FATAL;
      }
    }
    la_ssize_t n = static_cast<la_ssize_t>(kChunk - in->z.avail_out);
    in->inflated += n;
    if (in->inflated > in->limit) {
      archive_set_error(a, kMiscError, "package too large");
      return ARCHIVE_FATAL;
    }
    *buf = in->out;
    return n;
  }
};

TarReader::TarReader(std::string_view gz, const PackageLimits& limits)
    : a_(archive_read_new()), in_(std::make_unique<Inflater>()) {
  in_->limit = limits.total;
  in_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  // Larger inputs are cut off, and then read as a truncated stream.
  in_->z.avail_in = static_cast<uInt>(std::min<size_t>(gz.size(), UINT32_MAX));
  // 16 + window bits: a gzip wrapper only, never a raw or zlib stream.
  in_->ready = inflateInit2(&in_->z, 15 + 16) == Z_OK;
  if (!a_ || !in_->ready) {
    error_ = "cannot read the package";
    return;
  }
  // Only tar is enabled, because Inflater already removes the gzip layer.
  archive_read_support_format_tar(a_);
  if (archive_read_open(a_, in_.get(), nullptr, &Inflater::read, nullptr) != ARCHIVE_OK)
    error_ = archiveError(a_);
}

// The archive is freed before the inflate stream that its read callback uses is ended.
TarReader::~TarReader() {
  if (a_) archive_read_free(a_);
  if (in_->ready) inflateEnd(&in_->z);
}

// Returns true with e filled, false at the end of the archive, or an error text. An entry counts
// as regular only as a plain file that is neither a hard link nor a symlink, and an unset size
// counts as 0.
qarn::Result<bool> TarReader::next(TarEntry* e) {
  if (!error_.empty()) return qarn::Error{error_};
  struct archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a_, &entry);
  if (rc == ARCHIVE_EOF) return false;
  // Warnings pass, but ARCHIVE_RETRY is treated as a failure.
  if (rc < ARCHIVE_WARN || rc == ARCHIVE_RETRY) return qarn::Error{archiveError(a_)};
  const char* name = archive_entry_pathname_utf8(entry);
  if (!name) name = archive_entry_pathname(entry);
  e->name = name ? name : "";
  e->regular = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) &&
               !archive_entry_symlink(entry);
  e->size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  // The size is kept for data's reservation.
  size_ = e->size;
  // Refused before a byte of it is inflated.
  if (e->size < 0 || archive_read_header_position(a_) + e->size > in_->limit)
    return qarn::Error{"package too large"};
  return true;
}

// Reads the entry from the last successful next until libarchive reports its end. The reservation
// is capped at 1 MiB whatever size the header declares.
qarn::Result<std::string> TarReader::data() {
  if (!error_.empty()) return qarn::Error{error_};
  std::string out;
  out.reserve(static_cast<size_t>(std::min<int64_t>(size_, 1 << 20)));
  char buf[kChunk];
  for (;;) {
    la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return qarn::Error{archiveError(a_)};
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace divore2::internal
