// What the static file handler keeps of the files it serves: their gzip forms and the
// versions of their content, made at first use. A file is known by its name, time and size,
// so a file on disk that changes gets new ones. The gzip forms are handed out as shared
// bytes: a reply keeps its own alive while the cache starts again past its limit.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessim::internal {

// Does an Accept-Encoding header allow gzip (named, or "*", with a weight above 0)?
bool AcceptsGzip(std::string_view acceptEncoding);
// Do files of this content type shrink when compressed (text, scripts, SVG, fonts other than
// the compressed web fonts)?
bool Compressible(std::string_view contentType);
// The bytes as a gzip stream; empty when zlib fails.
std::string Gzip(std::string_view bytes);

class StaticVariants {
 public:
  // Files smaller than this are sent as they are: compressing them saves nothing worth a
  // header. Larger than kMaxFileBytes: not kept.
  static constexpr size_t kMinGzipBytes = 256;
  static constexpr size_t kMaxFileBytes = size_t{64} << 20;
  // The gzip forms kept at most, in bytes; past it the cache starts again empty.
  static constexpr size_t kMaxCachedBytes = size_t{128} << 20;

  // The gzip form of the file; null when it would not be smaller.
  std::shared_ptr<const std::string> Gzipped(const std::string& name, int64_t mtime, std::string_view bytes);
  // The version of the file's content: the first 16 hex digits of its SHA-256.
  std::string Version(const std::string& name, int64_t mtime, std::string_view bytes);
  // The version already known for the file at this time and size; empty when there is none.
  std::string KnownVersion(const std::string& name, int64_t mtime, size_t size);

 private:
  struct Entry {
    int64_t mtime = 0;
    size_t size = 0;
    std::string version;
    bool gzipped = false;  // gzip is made (null: it would not be smaller)
    std::shared_ptr<const std::string> gzip;
  };
  // The entry of the file as it is now (a changed file starts a new one); under mu_.
  Entry& entry(const std::string& name, int64_t mtime, size_t size);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  size_t cachedBytes_ = 0;
};

}  // namespace tessim::internal
