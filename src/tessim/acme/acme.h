// Secure serving with automatic certificates.
//
// The certificate manager obtains a certificate for each host name from an ACME certificate
// authority (HTTP-01 challenges answered by the port-80 server), or loads it from its
// storage, and renews it in the background once a third of its lifetime is left; every TLS
// handshake takes the name's current certificate, so a renewal needs no restart.
//
// Storage, below Settings::storage (folders mode 0700, files mode 0600, written through a
// temporary file and renamed):
//   <authority>/account.key      the account's P-256 key (PEM, PKCS#8)
//   <authority>/<name>.key       the certificate's P-256 key
//   <authority>/<name>.crt       the PEM chain, leaf first
// where <authority> is the directory URL's host and port ("acme-v02.api.example.org_443").
//
// HTTPS serves plain HTTP on Settings::httpPort (challenge answers; everything else is sent
// to https:// with 301 and "Connection: close") and TLS on Settings::httpsPort (the router),
// both on every interface. The two listeners are opened by the first HTTPS call and shared
// by the calls that serve at the same time; the last call to return closes them.
// Time-outs (header, read, write, idle): port 80 5 s each; port 443 10 s, 30 s, 2 min, 5 min.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qarn/value.h"
#include "tessim/http.h"

namespace tessim {
class CertificateStore;
}

namespace tessim::acme {

inline constexpr const char* kProductionDirectory = "https://acme-v02.api.letsencrypt.org/directory";

struct Settings {
  std::string directory = kProductionDirectory;  // the ACME directory URL
  std::string caBundle;  // roots trusted for the directory (PEM file); empty: the system's
  std::string storage;   // the folder of keys and chains
  std::string email;     // the account's contact; empty: none
  int httpPort = 80;
  int httpsPort = 443;
};

class Manager {
 public:
  explicit Manager(Settings settings);
  ~Manager();  // stops the renewal task
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Loads or obtains, synchronously, a certificate for every name, then keeps them renewed.
  // A stored certificate that is due but still valid serves when its renewal fails (it is
  // tried again as renewals are). A name must be a DNS name (letters, digits, "-" and dots).
  std::optional<qarn::Error> Manage(const std::vector<std::string>& names);
  // Obtains new certificates for every managed name now, due or not.
  std::optional<qarn::Error> RenewNow();
  std::shared_ptr<CertificateStore> Certificates() const;
  // Answers the request when it asks for the key authorisation of a pending HTTP-01
  // challenge; false for every other request.
  bool HandleChallenge(const HttpRequest& request, HttpResponse& response);
  const Settings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's settings for HTTPS (and its manager, made anew when they change).
void Configure(Settings settings);
// The manager of the configured settings.
std::shared_ptr<Manager> CurrentManager();

// Blocks while the HTTPS server serves; the error that ended it or kept it from starting.
// The router defaults to answering 404; bodyLimits (optional) applies per request as in
// plain serving.
std::optional<qarn::Error> HTTPS(const std::vector<std::string>& names, Handler router = {},
                                 std::function<BodyLimits(const HttpRequest&)> bodyLimits = {});
// Stops the servers of the latest HTTPS call gracefully (running requests finish).
void Shutdown();
// The answer on port 80: 301 to "https://" + host without port + request target.
void httpRedirectHandler(HttpResponse& response, const HttpRequest& request);

// Configures and plugs HTTPS into the web framework's secure mode (tessim::SetSecureServing).
void Register(Settings settings);

}  // namespace tessim::acme
