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
//
// Secure serving: a server whose `ServerOptions::certificates` names a `CertificateStore` speaks
// TLS; each handshake takes the certificate of the SNI name at that moment (no name: the default
// name's; an unknown name fails the handshake), so a renewal needs no restart. TLS 1.2 at least,
// X25519 then P-256, the server's suite order (AES-GCM first only with AES instructions; TLS 1.3
// suites ordered alike), ALPN offers "http/1.1" only: the layer has no HTTP/2, so "h2" is never
// offered, and "acme-tls/1" neither (only HTTP-01 is answered). A handler's "Connection: close"
// ends the connection after the reply. The ACME client is our own (`internal/client.h`: JWS ES256
// with raw r||s, badNonce retries, polling with Retry-After, 5 minutes at most; a reply of an
// unexpected shape, a nonce that is no base64url or a Location that is no printable ASCII fails
// that order, and `Obtain` and the manager turn any exception into the order's error, so an
// authority never ends the process); the manager keeps one certificate per name with a fresh P-256
// key, in `<home>/acme/<host_port of the directory>/` (account.key, <name>.key, <name>.crt; folders
// 0700, files 0600, written through a temporary and renamed), renews a third of the lifetime before
// expiry (failures retried after 1 min, doubling to 1 h; a stored certificate that is due but still
// valid is loaded and served when its renewal at start fails, and renewed on that schedule) and
// answers HTTP-01 through the port-80 server, or, before that server listens (the first
// certificates come first), through a server of the order's own on the HTTP port. Names must be DNS
// names (lower-cased; an address or "*" is refused before any request). qd.ini `[acme]`:
// `directory` (default the production directory of a public authority), `ca` (roots for the
// directory, relative to the home directory), `http_port` (80), `https_port` (443). `Shutdown`
// stops the servers of every HTTPS call still serving (they share the listeners; stopping only the
// latest call's left the others answering); the secure server takes `Server::BodyLimitsFor` through
// the seam. Tests run against pebble (CTest fixture `pebble`,
// `tessim/acme/testing/pebble_fixture.sh`: its own certificate made with openssl, 20% of nonces
// refused, no reuse of authorisations); the tests that use it hold the lock `pebble`
// (`qd_package(... INTEGRATION_LOCKS pebble)`), since pebble checks HTTP-01 answers on one port.
// pebble 2.4 crashes on single-label names when a domain blocklist is set, so a refused order is
// shown with an address as host name.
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
