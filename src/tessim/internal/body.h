// Reading a request body as it arrives: multipart forms stream their files into the upload
// directory, url-encoded forms and other bodies collect in memory up to the body limit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessim/http.h"
#include "tessim/internal/multipart.h"

namespace tessim::internal {

struct BodyFailure {
  int status;  // 400 or 413
  std::string text;
};

class BodyReader : public PartSink {
 public:
  // Inspects the request's Content-Type; the request must outlive the reader.
  BodyReader(HttpRequest& request, const ServerOptions& options, BodyLimits limits);
  ~BodyReader() override;

  // The most bytes the body may have.
  int64_t limit() const { return limit_; }
  std::optional<BodyFailure> Feed(std::string_view chunk);
  // The body has ended: completes the request's form (body fields, then query fields).
  std::optional<BodyFailure> Finish();

  std::optional<qarn::Error> Begin(const PartHeader& header) override;
  std::optional<qarn::Error> Data(std::string_view bytes) override;
  std::optional<qarn::Error> End() override;

 private:
  void closeFile(bool failed, const std::string& why);

  HttpRequest& request_;
  const ServerOptions& options_;
  const BodyLimits limits_;
  enum class Kind { Raw, UrlEncoded, Multipart } kind_ = Kind::Raw;
  int64_t limit_;
  int64_t received_ = 0;
  int64_t fieldBytes_ = 0;
  std::unique_ptr<MultipartParser> multipart_;
  FormValues bodyForm_;
  std::string urlEncoded_;
  // The part being read.
  PartHeader part_;
  std::string value_;
  int fd_ = -1;
  struct Digest;
  std::unique_ptr<Digest> md5_;
  bool tooLarge_ = false;
};

// Removes the temporary files a request still holds.
void RemoveUploads(HttpRequest& request);

}  // namespace tessim::internal
