// The cryptography of the ACME protocol: P-256 keys, their JSON Web Key and its thumbprint
// (RFC 7638), ES256 signatures in the raw form JWS needs (r || s, 32 bytes each, where
// OpenSSL gives DER), and certificate signing requests for a list of names.
//
// Thread safety: a Key is immutable after it is made or read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/value.h"

namespace tessim::acme::internal {

// URL-safe Base64 without padding.
std::string Base64Url(std::string_view bytes);

class Key {
 public:
  struct Pkey;
  static qarn::Result<Key> Generate();
  static qarn::Result<Key> FromPem(std::string_view pem);
  Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  ~Key();

  std::string Pem() const;  // PKCS#8
  // {"crv":"P-256","kty":"EC","x":...,"y":...}: members in the order the thumbprint needs.
  std::string Jwk() const;
  std::string Thumbprint() const;  // Base64Url(SHA-256(Jwk()))
  // The raw ES256 signature of the bytes; empty when signing fails.
  std::string SignES256(std::string_view data) const;
  // A DER certificate request for the names (the first also as the subject's common name).
  qarn::Result<std::string> Csr(const std::vector<std::string>& names) const;
  bool valid() const { return key_ != nullptr; }

 private:
  explicit Key(std::unique_ptr<Pkey> key);
  std::unique_ptr<Pkey> key_;
};

}  // namespace tessim::acme::internal
