// A small HTTPS client for the ACME protocol: one request per connection, the peer verified
// against a CA bundle (or the system's roots) and the URL's host name, one deadline for the
// whole exchange, and a bound on the reply's size.
//
// Thread safety: a Fetcher may be used from several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qarn/value.h"

namespace tessim::acme::internal {

struct Fetched {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of the name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

class Fetcher {
 public:
  // caBundle: a PEM file of trusted roots; empty: the system's.
  explicit Fetcher(const std::string& caBundle, std::chrono::seconds timeout = std::chrono::seconds(30));
  ~Fetcher();
  qarn::Result<Fetched> Do(std::string_view method, std::string_view url, std::string_view body = {},
                           std::string_view contentType = {}, std::string_view accept = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessim::acme::internal
