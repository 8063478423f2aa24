// An ACME client (RFC 8555) for certificates of DNS names proved by HTTP-01 challenges.
//
// Every request is a JWS signed with the account's P-256 key (ES256): the first carries the
// key itself (newAccount), later ones the account's URL. A request refused with "badNonce"
// is sent again with the fresh nonce of the refusal. Authorisations and orders are polled
// as their Retry-After says (else after 0.1 s, doubling up to 2 s), for 5 minutes at most.
//
// Thread safety: one Client per thread; Obtain may be cancelled from another thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qarn/value.h"
#include "tessim/acme/internal/fetch.h"
#include "tessim/acme/internal/jose.h"

namespace tessim::acme::internal {

// Makes an HTTP-01 answer available (token, key authorisation) and withdraws it (token, "").
using Publish = std::function<void(const std::string& token, const std::string& keyAuthorization)>;

class Client {
 public:
  Client(std::string directoryUrl, Fetcher& fetcher, const Key& accountKey, std::string email,
         const std::atomic<bool>* cancelled = nullptr);
  // The PEM chain (leaf first) of a new certificate for the names with the certificate key.
  qarn::Result<std::string> Obtain(const std::vector<std::string>& names, const Key& certificateKey,
                                   const Publish& publish);

 private:
  struct Json;
  qarn::Result<std::string> obtain(const std::vector<std::string>& names, const Key& certificateKey,
                                   const Publish& publish);
  qarn::Result<Fetched> post(const std::string& url, const std::string& payload, const std::string& accept = {});
  std::optional<qarn::Error> begin();
  std::optional<qarn::Error> wait(const Fetched& reply, int round);

  std::string directoryUrl_;
  Fetcher& fetcher_;
  const Key& key_;
  std::string email_;
  const std::atomic<bool>* cancelled_;
  std::string newNonce_, newAccount_, newOrder_;
  std::string nonce_;
  std::string kid_;  // the account's URL
};

}  // namespace tessim::acme::internal
