/*
 * Reads a request body chunk by chunk into an HttpRequest. The constructor picks the handling from
 * Content-Type: a multipart form with a boundary, a url-encoded form, or a raw body. Feed checks
 * the running byte count against the limit and routes each chunk. For multipart bodies, the parser
 * calls Begin, Data and End once per part: plain fields collect in bodyForm_, and file parts
 * stream into a new temp file with an MD5 digest. Finish parses url-encoded bodies and sets
 * request.form to the body fields followed by the query fields. RemoveUploads deletes any temp
 * files left afterwards.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qarn/format.h"
#include "qarn/logging.h"
#include "tessim/internal/body.h"

namespace tessim::internal {

namespace {

// Matches the media type case-insensitively after leading blanks, allowing parameters after ';' or
// a blank. "Multipart/Form-Data; boundary=x" matches; "multipart/form-dataX" does not.
bool isContentType(std::string_view value, std::string_view type) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.size() < type.size() || strncasecmp(value.data(), type.data(), type.size()) != 0) {
    return false;
  }
  return value.size() == type.size() || value[type.size()] == ';' || value[type.size()] == ' ';
}

std::string hex(const unsigned char* p, size_t n) {
  return qarn::Hex(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Only the last element of a client path: browsers on Windows may send "C:\dir\name".
std::string baseName(std::string_view name) {
  // Gives "name.txt" for "C:\dir\name.txt", and an empty name for "dir/".
  size_t sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

}  // namespace

// An MD5 context over one file's bytes. hexDigest finalizes it, so it is read once.
struct BodyReader::Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void update(std::string_view b) { EVP_DigestUpdate(ctx, b.data(), b.size()); }
  std::string hexDigest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    return hex(d, n);
  }
};

BodyReader::BodyReader(HttpRequest& request, const ServerOptions& options, BodyLimits limits)
    : request_(request), options_(options), limits_(limits), limit_(limits.maxBodyBytes) {
  std::string type = request.Header("Content-Type");
  // A multipart type without a boundary stays Raw and keeps the maxBodyBytes limit.
  if (isContentType(type, "multipart/form-data")) {
    std::string boundary = MultipartBoundary(type);
    if (!boundary.empty()) {
      kind_ = Kind::Multipart;
      limit_ = limits.maxUploadBytes;
      multipart_ = std::make_unique<MultipartParser>(boundary, *this);
    }
  } else if (isContentType(type, "application/x-www-form-urlencoded")) {
    kind_ = Kind::UrlEncoded;
  }
}

BodyReader::~BodyReader() { closeFile(true, "request ended"); }

std::optional<BodyFailure> BodyReader::Feed(std::string_view chunk) {
  received_ += static_cast<int64_t>(chunk.size());
  // received_ accumulates over all chunks, and the chunk that crosses the limit is never stored.
  // With a limit of 10, chunks of 6 and 6 give 12 and a 413.
  if (received_ > limit_) return BodyFailure{413, "request body too large"};
  switch (kind_) {
    case Kind::Raw:
      request_.body.append(chunk);
      return std::nullopt;
    case Kind::UrlEncoded:
      urlEncoded_.append(chunk);
      return std::nullopt;
    case Kind::Multipart:
      if (auto err = multipart_->Feed(chunk)) {
        // Data and End set tooLarge_ for size and field-count errors, which answer 413. Any other
        // parser error is malformed input and answers 400.
        if (tooLarge_) return BodyFailure{413, err->text};
        return BodyFailure{400, err->text};
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<BodyFailure> BodyReader::Finish() {
  if (kind_ == Kind::UrlEncoded) {
    bool tooMany = false;
    // The field budget left after the query's values. std::min keeps the unsigned subtraction from
    // wrapping: with a maximum of 10000 and 12000 query values, room is 0.
    size_t room = options_.maxFormFields - std::min(options_.maxFormFields, request_.query.Count());
    if (int bad = ParseQuery(urlEncoded_, bodyForm_, room, &tooMany)) {
      QLOG("http: form pairs with bad escapes skipped:", bad);
    }
    urlEncoded_.clear();
    if (tooMany) return BodyFailure{413, "too many form fields"};
  } else if (kind_ == Kind::Multipart) {
    if (auto err = multipart_->Finish()) return BodyFailure{400, err->text};
  }
  // Body fields go first and query fields are appended, so FormValue returns a body value before a
  // query value of the same name.
  FormValues merged = std::move(bodyForm_);
  for (auto& [name, values] : request_.query.Fields()) {
    for (const std::string& v : values) merged.Add(name, v);
  }
  request_.form = std::move(merged);
  return std::nullopt;
}

std::optional<qarn::Error> BodyReader::Begin(const PartHeader& header) {
  part_ = header;
  value_.clear();
  // A file input left empty sends an empty file name: it is a plain (empty) field.
  if (!part_.fileName || part_.fileName->empty()) return std::nullopt;

  // Every file part with a name pushes exactly one UploadedFile, even when it fails. Data and
  // closeFile rely on this and use files.back().
  UploadedFile f;
  f.field = part_.name;
  f.fileName = baseName(*part_.fileName);
  f.contentType = part_.contentType;
  // fd_ stays -1 here, so Data drops this part's bytes.
  if (!limits_.storeFiles) {
    f.error = "Need to log in to access this content";
    request_.files.push_back(std::move(f));
    return std::nullopt;
  }
  if (::mkdir(options_.uploadDir.c_str(), 0700) != 0 && errno != EEXIST) {
    f.error = "cannot make " + options_.uploadDir + ": " + std::strerror(errno);
    request_.files.push_back(std::move(f));
    return std::nullopt;
  }
  // 12 random bytes give a 24-character hex name. O_EXCL makes an existing file fail instead of
  // being overwritten.
  unsigned char rnd[12];
  if (RAND_bytes(rnd, sizeof rnd) != 1) {
    f.error = "no random name for the upload";
    request_.files.push_back(std::move(f));
    return std::nullopt;
  }
  f.tempPath = options_.uploadDir + "/upload-" + hex(rnd, sizeof rnd);
  fd_ = ::open(f.tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    f.error = "cannot create " + f.tempPath + ": " + std::strerror(errno);
    f.tempPath.clear();
  } else {
    md5_ = std::make_unique<Digest>();
  }
  request_.files.push_back(std::move(f));
  return std::nullopt;
}

std::optional<qarn::Error> BodyReader::Data(std::string_view bytes) {
  if (!part_.fileName || part_.fileName->empty()) {
    fieldBytes_ += static_cast<int64_t>(bytes.size());
    // fieldBytes_ adds up all non-file parts against maxBodyBytes, even though the whole multipart
    // body may reach maxUploadBytes.
    if (fieldBytes_ > limits_.maxBodyBytes) {
      tooLarge_ = true;
      return qarn::Error{"form fields too large"};
    }
    value_.append(bytes);
    return std::nullopt;
  }
  if (fd_ < 0) return std::nullopt;  // the error is noted; the rest of the part is dropped
  UploadedFile& f = request_.files.back();
  // The whole chunk goes into the digest before it is written. If a write then fails, closeFile
  // discards the digest along with the file.
  md5_->update(bytes);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // Retries after a signal and loops over partial writes. A write of 0 bytes is treated as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closeFile(true, std::string("write failed: ") + std::strerror(errno));
      return std::nullopt;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    f.size += n;
  }
  return std::nullopt;
}

std::optional<qarn::Error> BodyReader::End() {
  if (!part_.fileName || part_.fileName->empty()) {
    // Checked before adding. With a maximum of 10000 and 3 query values, at most 9997 body fields
    // are kept.
    if (bodyForm_.Count() + request_.query.Count() >= options_.maxFormFields) {
      tooLarge_ = true;
      return qarn::Error{"too many form fields"};
    }
    bodyForm_.Add(part_.name, std::move(value_));
    value_.clear();
  } else {
    closeFile(false, "");
  }
  part_ = PartHeader{};
  return std::nullopt;
}

// Does nothing without an open file. A failed close turns success into failure. On failure, the
// first recorded error is kept, the temp file is deleted, and tempPath is cleared. The destructor
// passes failed=true, so a part cut off mid-stream leaves no file behind.
void BodyReader::closeFile(bool failed, const std::string& why) {
  if (fd_ < 0) return;
  UploadedFile& f = request_.files.back();
  bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!closed && !failed) {
    failed = true;
    f.error = std::string("close failed: ") + std::strerror(errno);
  }
  if (failed) {
    if (f.error.empty()) f.error = why;
    ::unlink(f.tempPath.c_str());
    f.tempPath.clear();
  } else {
    f.md5 = md5_->hexDigest();
  }
  md5_.reset();
}

// Deletes the remaining temp files. Clearing tempPath makes a second call do nothing.
void RemoveUploads(HttpRequest& request) {
  for (UploadedFile& f : request.files) {
    if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
    f.tempPath.clear();
  }
}

}  // namespace tessim::internal
