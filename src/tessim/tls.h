// TLS for the HTTP server. A server whose ServerOptions name a CertificateStore speaks TLS:
// every handshake takes the certificate of the name the client asks for (SNI) from the store
// at that moment, so a renewed certificate is served from the next handshake on, without a
// restart. A client that names no host gets the store's default name's certificate; a name
// the store does not hold fails the handshake.
//
// Settings of every TLS server: TLS 1.2 at least; key exchange X25519, then P-256; the
// server's order of cipher suites (AES-GCM before ChaCha20-Poly1305 when the processor has
// AES instructions, the other way round without); ALPN offers "http/1.1" only, because this
// server speaks no HTTP/2 (a client told "h2" would send frames it cannot read).
//
// Thread safety: Certificate is immutable; CertificateStore may be used from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/value.h"

namespace tessim {

// A private key with its certificate chain (leaf first), parsed once.
class Certificate {
 public:
  struct Parts;  // the OpenSSL objects (tls.cpp)

  // From PEM texts: the chain, leaf first, and the leaf's private key. Fails when either
  // does not parse or the key does not belong to the leaf.
  static qarn::Result<std::shared_ptr<const Certificate>> FromPem(std::string_view chainPem,
                                                                  std::string_view keyPem);
  explicit Certificate(std::unique_ptr<Parts> parts);
  ~Certificate();

  // The DNS names of the leaf (subject alternative names).
  const std::vector<std::string>& Names() const { return names_; }
  std::chrono::system_clock::time_point NotBefore() const { return notBefore_; }
  std::chrono::system_clock::time_point NotAfter() const { return notAfter_; }
  // The leaf's serial number in hex digits.
  const std::string& Serial() const { return serial_; }
  const Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
  std::vector<std::string> names_;
  std::chrono::system_clock::time_point notBefore_, notAfter_;
  std::string serial_;
};

// Certificates by host name (compared without regard to case).
class CertificateStore {
 public:
  void Put(std::string_view name, std::shared_ptr<const Certificate> certificate);
  // The certificate of the name; for an empty name the default name's. None when absent.
  std::shared_ptr<const Certificate> Get(std::string_view name) const;
  void SetDefault(std::string_view name);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Certificate>, std::less<>> byName_;
  std::string default_;
};

// Whether the processor has AES instructions (the cipher order depends on it).
bool HasAesInstructions();

// A host name as the store keys it: ASCII letters lower-cased.
std::string HostKey(std::string_view name);

// "what: " and the text of OpenSSL's oldest queued error (only what when none); clears
// the queue.
std::string OpenSslError(std::string_view what);

}  // namespace tessim
