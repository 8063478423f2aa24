/*
 * Decides from Accept-Encoding whether a client takes gzip, and from a MIME type whether
 * compressing is worth it. It compresses with zlib and caches, per static file and under one
 * mutex, its gzip form and a 16-hex-digit SHA-256 version. Entries are keyed by name and reset
 * whenever the given mtime or size differ. Gzipped and Version work outside the lock and look the
 * entry up again afterwards, so two first requests may both compute.
 */
#include "tessim/internal/static_variants.h"

#include <openssl/evp.h>
#include <strings.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>

#include "qarn/format.h"

namespace tessim::internal {

namespace {

// The weight of one element of Accept-Encoding ("gzip;q=0.5"): 1 without one, 0 for a
// weight that cannot be read.
double codingWeight(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = qarn::Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string value(qarn::Trim(p.substr(2)));
      char* end = nullptr;
      double q = std::strtod(value.c_str(), &end);
      // The whole trimmed value must parse and be above zero: "q=0.5" gives 0.5, while "q=0", "q="
      // or "q=nonsense" give 0.
      return end && *end == '\0' && !value.empty() && q > 0 ? q : 0;
    }
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(std::string_view header) {
  // -1 marks a coding not named; a later element for the same coding replaces an earlier one.
  double gzip = -1, any = -1;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = element.find(';');
    std::string coding(qarn::Trim(element.substr(0, semi)));
    double q = codingWeight(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    if (strcasecmp(coding.c_str(), "gzip") == 0 || strcasecmp(coding.c_str(), "x-gzip") == 0) {
      gzip = q;
    } else if (coding == "*") {
      any = q;
    }
  }
  // A named gzip or x-gzip decides alone, so "gzip;q=0, *" is false. Otherwise the wildcard
  // decides, and an empty header gives false.
  return gzip >= 0 ? gzip > 0 : any > 0;
}

bool Compressible(std::string_view type) {
  for (std::string_view prefix : {"text/", "application/json", "application/xml", "image/svg+xml",
                                  "image/x-icon", "font/ttf", "font/otf", "application/vnd.ms-fontobject"}) {
    if (type.starts_with(prefix)) return true;
  }
  return false;
}

std::string Gzip(std::string_view bytes) {
  // zlib takes the input length as uInt in one call, so larger inputs give the empty failure
  // result.
  if (bytes.size() > UINT_MAX) return {};
  z_stream z{};
  // 15 + 16: the largest window, with the gzip wrapper.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// Callers hold mu_. A changed mtime or size resets the entry, taking its gzip bytes off
// cachedBytes_ first so the total stays the sum of the stored forms.
StaticVariants::Entry& StaticVariants::entry(const std::string& name, int64_t mtime, size_t size) {
  Entry& e = entries_[name];
  if (e.mtime != mtime || e.size != size) {
    if (e.gzip) cachedBytes_ -= e.gzip->size();
    e = Entry{mtime, size, {}, false, nullptr};
  }
  return e;
}

std::shared_ptr<const std::string> StaticVariants::Gzipped(const std::string& name, int64_t mtime,
                                                           std::string_view bytes) {
  if (bytes.size() < kMinGzipBytes || bytes.size() > kMaxFileBytes) return nullptr;
  {
    std::lock_guard lock(mu_);
    Entry& e = entry(name, mtime, bytes.size());
    // gzipped also marks a form judged not worth keeping, so a null result is remembered and not
    // recompressed.
    if (e.gzipped) return e.gzip;
  }
  // Compressed outside the lock: two first requests may both compress, the first one kept.
  std::string packed = Gzip(bytes);
  std::shared_ptr<const std::string> made;
  if (!packed.empty() && packed.size() < bytes.size()) made = std::make_shared<const std::string>(std::move(packed));
  std::lock_guard lock(mu_);
  // Over the byte budget the whole map is dropped, versions included, and the count starts again
  // from zero.
  if (made && cachedBytes_ + made->size() > kMaxCachedBytes) {
    entries_.clear();
    cachedBytes_ = 0;
  }
  Entry& e = entry(name, mtime, bytes.size());
  // Set only by the first thread to get here; a later one returns the stored form and drops its
  // own.
  if (!e.gzipped) {
    e.gzipped = true;
    e.gzip = made;
    if (made) cachedBytes_ += made->size();
  }
  return e.gzip;
}

std::string StaticVariants::Version(const std::string& name, int64_t mtime, std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    Entry& e = entry(name, mtime, bytes.size());
    if (!e.version.empty()) return e.version;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  // Hex of the first 8 digest bytes: the 16 characters the versioned URLs carry.
  std::string version = qarn::Hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
  std::lock_guard lock(mu_);
  Entry& e = entry(name, mtime, bytes.size());
  e.version = version;
  return version;
}

std::string StaticVariants::KnownVersion(const std::string& name, int64_t mtime, size_t size) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.mtime != mtime || it->second.size != size) return {};
  return it->second.version;
}

}  // namespace tessim::internal
