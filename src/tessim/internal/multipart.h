// A streaming reader of multipart/form-data bodies: the body arrives in chunks of any size,
// parts are handed to a sink as they come, so file parts never have to fit in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qarn/value.h"

namespace tessim::internal {

// The text without the blanks and tabs HTTP allows around header values and cookie pairs.
std::string_view TrimBlanks(std::string_view s);

struct PartHeader {
  std::string name;                     // the form field
  std::optional<std::string> fileName;  // as sent; absent for plain fields
  std::string contentType;
};

class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual std::optional<qarn::Error> Begin(const PartHeader& header) = 0;
  virtual std::optional<qarn::Error> Data(std::string_view bytes) = 0;
  virtual std::optional<qarn::Error> End() = 0;
};

// The boundary of a "multipart/form-data; boundary=..." content type; empty otherwise.
std::string MultipartBoundary(std::string_view contentType);

class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, PartSink& sink);
  std::optional<qarn::Error> Feed(std::string_view chunk);
  // The body has ended: an error unless the closing delimiter was seen.
  std::optional<qarn::Error> Finish();

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done };
  std::optional<qarn::Error> step(bool* progress);
  size_t findDelimiter(size_t* safe) const;

  std::string delimiter_;  // CR LF "--" boundary
  PartSink& sink_;
  std::string buf_;
  size_t parts_ = 0;
  State state_ = State::Preamble;
};

}  // namespace tessim::internal
