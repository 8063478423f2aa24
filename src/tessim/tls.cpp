/*
 * Turns PEM texts into OpenSSL objects held by immutable Certificate values, keeps those in a
 * lock-guarded map keyed by lower-cased host name, and configures the one server-side OpenSSL
 * context that every TLS connection shares. During each handshake the certificate callback reads
 * the SNI name, looks it up in the store at that moment and attaches leaf, key and chain to that
 * single SSL object, so a later Put changes only later handshakes. The ALPN callback answers only
 * http/1.1. TlsAcceptor owns the context and wraps each accepted socket in a TLS stream handed to
 * a Connection.
 */
#include "tessim/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <time.h>

#include <boost/beast/ssl.hpp>
#include <mutex>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "tessim/internal/connection.h"
#include "tessim/internal/tls_server.h"

namespace tessim {

// Owns the three OpenSSL objects; OpenSSL's free functions accept null, so a Parts that FromPem
// abandons half filled is released the same way.
struct Certificate::Parts {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the certificates after the leaf
  EVP_PKEY* key = nullptr;
  ~Parts() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

namespace {

// Reads the ASN.1 time into UTC calendar fields and converts them with timegm; a null or
// unparsable time gives the default time_point, the clock's epoch.
std::chrono::system_clock::time_point timeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Keeps only DNS entries of the subject alternative names, in certificate order; other entry types
// are skipped, and a certificate without the extension yields an empty list.
std::vector<std::string> dnsNames(X509* leaf) {
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_STRING* s = n->d.dNSName;
    // Copied with the string's stored length, not up to a NUL byte.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// BN_bn2hex writes whole bytes in upper case without a prefix, so serial 7 gives "07" and 0xa1
// gives "A1"; any failure gives an empty string.
std::string serialOf(X509* leaf) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr);
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

}  // namespace

// The derived fields are computed once here, so the accessors need no OpenSSL calls; parts_ must
// already hold a leaf.
Certificate::Certificate(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {
  names_ = dnsNames(parts_->leaf);
  notBefore_ = timeOf(X509_get0_notBefore(parts_->leaf));
  notAfter_ = timeOf(X509_get0_notAfter(parts_->leaf));
  serial_ = serialOf(parts_->leaf);
}

Certificate::~Certificate() = default;

qarn::Result<std::shared_ptr<const Certificate>> Certificate::FromPem(std::string_view chainPem,
                                                                      std::string_view keyPem) {
  // Starts from an empty error queue so that OpenSslError reports only this call's failure.
  ERR_clear_error();
  auto parts = std::make_unique<Parts>();
  parts->chain = sk_X509_new_null();
  BIO* bio = BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size()));
  // The first certificate read becomes the leaf and every later one is pushed to chain in order; a
  // null BIO ends the loop at once.
  while (X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
    if (!parts->leaf) {
      parts->leaf = x;
    } else {
      sk_X509_push(parts->chain, x);
    }
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text reads as an error
  // Text with PEM markers but an unparsable body, such as "xx", reaches this error as well.
  if (!parts->leaf) return qarn::Error{"no certificate in the chain"};

  bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  parts->key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!parts->key) return qarn::Error{OpenSslError("cannot read the private key")};
  // Compares the leaf's public key with the private key; a key from another certificate fails
  // here.
  if (X509_check_private_key(parts->leaf, parts->key) != 1) {
    return qarn::Error{OpenSslError("the private key does not belong to the certificate")};
  }
  return std::shared_ptr<const Certificate>(std::make_shared<Certificate>(std::move(parts)));
}

void CertificateStore::Put(std::string_view name, std::shared_ptr<const Certificate> certificate) {
  // Exclusive lock; insert_or_assign replaces an earlier certificate under the same key, while
  // handshakes that already fetched the old one keep their own shared_ptr to it.
  std::unique_lock lock(mu_);
  byName_.insert_or_assign(HostKey(name), std::move(certificate));
}

std::shared_ptr<const Certificate> CertificateStore::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  // A shared lock lets concurrent handshakes look up together; the name is lower-cased first, so
  // "B.Test" finds "b.test".
  auto it = byName_.find(name.empty() ? default_ : HostKey(name));
  return it == byName_.end() ? nullptr : it->second;
}

void CertificateStore::SetDefault(std::string_view name) {
  std::unique_lock lock(mu_);
  // Only the key is stored; Get resolves it on every lookup, so a Put for that name made later
  // still takes effect.
  default_ = HostKey(name);
}

std::string HostKey(std::string_view name) {
  std::string out(name);
  // Shifts ASCII A to Z only; every other byte is left as it is, whatever the locale.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::string OpenSslError(std::string_view what) {
  // Takes the oldest queued error, then clears the rest so that a later call does not report stale
  // errors.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Decided at run time, through a compiler builtin on x86 and the auxiliary vector's HWCAP bits on
// aarch64; other architectures report false and get ChaCha20 first.
bool HasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return false;
#endif
}

namespace internal {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
template <>
inline constexpr bool kIsTls<TlsStream> = true;

namespace {

// The TLS 1.2 lists name only ECDHE suites with AEAD ciphers, so suites without forward secrecy
// and CBC suites are never enabled; the two lists differ only in which family comes first.
constexpr const char* kAesFirst =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kChaChaFirst =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
// TLS 1.3 has suites of its own; the same rule orders them.
constexpr const char* kAesFirst13 = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kChaChaFirst13 = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";

// The certificate of the requested name, set on the handshake before the server's hello.
int selectCertificate(SSL* ssl, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::shared_ptr<const Certificate> c = static_cast<CertificateStore*>(arg)->Get(name ? name : "");
  if (!c) return 0;
  const Certificate::Parts& p = c->parts();
  return SSL_use_cert_and_key(ssl, p.leaf, p.key, p.chain, 1) == 1 ? 1 : 0;
}

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                   unsigned int offeredLength, void*) {
  // Wire form: a length byte of 8, then "http/1.1"; sizeof minus one drops the literal's
  // terminating NUL.
  static const unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kOurs, sizeof kOurs - 1, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    // NOACK selects no protocol yet lets the handshake go on, so a client offering only "h2" still
    // connects, without a protocol.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct TlsAcceptor::Impl {
  explicit Impl(std::shared_ptr<CertificateStore> s) : store(std::move(s)) {
    SSL_CTX* c = ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // The server's suite order overrides the client's; renegotiation and compression are switched
    // off.
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    bool aes = HasAesInstructions();
    if (SSL_CTX_set1_groups_list(c, "X25519:P-256") != 1 ||
        SSL_CTX_set_cipher_list(c, aes ? kAesFirst : kChaChaFirst) != 1 ||
        SSL_CTX_set_ciphersuites(c, aes ? kAesFirst13 : kChaChaFirst13) != 1) {
      // A refused setting is logged only; construction goes on and the context keeps whatever it
      // accepted.
      QLOG("tls:", OpenSslError("settings refused"));
    }
    // A raw pointer is enough: Impl keeps the store alive through its own shared_ptr for as long
    // as the context exists.
    SSL_CTX_set_cert_cb(c, selectCertificate, store.get());
    SSL_CTX_set_alpn_select_cb(c, selectProtocol, nullptr);
  }

  std::shared_ptr<CertificateStore> store;
  net::ssl::context ctx{net::ssl::context::tls_server};
};

TlsAcceptor::TlsAcceptor(std::shared_ptr<CertificateStore> store) : impl_(std::make_unique<Impl>(std::move(store))) {}
TlsAcceptor::~TlsAcceptor() = default;

// Every connection gets a stream over the one shared context, so the settings made in Impl apply
// to all of them.
void TlsAcceptor::start(net::ip::tcp::socket socket, ServerCore& core, std::string remote) {
  auto c = std::make_shared<Connection<TlsStream>>(TlsStream(beast::tcp_stream(std::move(socket)), impl_->ctx),
                                                   core, std::move(remote));
  c->start();
}

}  // namespace internal
}  // namespace tessim
