/*
 * Wraps a P-256 private key and derives what ACME needs from it: a PKCS#8 PEM for storage, the
 * JSON Web Key and its SHA-256 thumbprint, raw ES256 signatures and DER certificate requests. Key
 * owns one EVP_PKEY through Pkey, so moves hand it on and destruction frees it. Pem, Jwk,
 * Thumbprint, SignES256 and Csr all dereference that key, so they need valid(). The helper
 * coordinate gives the public x and y as fixed 32-byte strings for both Jwk and FromPem.
 */
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "tessim/acme/internal/jose.h"
#include "tessim/tls.h"

namespace tessim::acme::internal {

struct Key::Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};

namespace {

// Gives the named public coordinate as exactly 32 big-endian bytes with leading zeros kept. It
// gives an empty string when the parameter cannot be read or does not fit in 32 bytes.
std::string coordinate(EVP_PKEY* p, const char* name) {
  BIGNUM* bn = nullptr;
  std::string out(32, '\0');
  if (EVP_PKEY_get_bn_param(p, name, &bn) != 1 ||
      BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32) != 32) {
    out.clear();
  }
  BN_free(bn);
  return out;
}

}  // namespace

// Every 3 bytes become 4 characters, and a tail of 1 or 2 bytes becomes 2 or 3 characters with no
// padding. For "ab" (0x61 0x62), v is 0x616200, whose 6-bit groups 24, 22 and 8 give "YWI". For
// "a", the groups 24 and 16 give "YQ".
std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // An upper bound, since the output without padding can be up to 2 characters shorter.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t v = at(i) << 16 | (rest > 1 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest > 1) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Key::Key() = default;
Key::Key(std::unique_ptr<Pkey> key) : key_(std::move(key)) {}
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;

qarn::Result<Key> Key::Generate() {
  auto k = std::make_unique<Pkey>();
  k->p = EVP_EC_gen("P-256");
  if (!k->p) return qarn::Error{OpenSslError("cannot make a P-256 key")};
  return Key(std::move(k));
}

qarn::Result<Key> Key::FromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  auto k = std::make_unique<Pkey>();
  k->p = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!k->p) return qarn::Error{OpenSslError("cannot read the key")};
  // Only EC keys whose group is prime256v1, the OpenSSL name of P-256, are accepted. The
  // coordinate check also rejects a key whose public x cannot be read.
  if (!EVP_PKEY_is_a(k->p, "EC") || coordinate(k->p, OSSL_PKEY_PARAM_EC_PUB_X).empty()) {
    return qarn::Error{"the key is no P-256 key"};
  }
  char curve[64] = {};
  if (EVP_PKEY_get_utf8_string_param(k->p, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, nullptr) != 1 ||
      std::string_view(curve) != "prime256v1") {
    return qarn::Error{"the key is no P-256 key"};
  }
  return Key(std::move(k));
}

std::string Key::Pem() const {
  BIO* b = BIO_new(BIO_s_mem());
  std::string out;
  // No cipher and no passphrase, so the PEM holds the key unencrypted.
  if (b && PEM_write_bio_PrivateKey(b, key_->p, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(b);
  return out;
}

std::string Key::Jwk() const {
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64Url(coordinate(key_->p, OSSL_PKEY_PARAM_EC_PUB_X)) +
         R"(","y":")" + Base64Url(coordinate(key_->p, OSSL_PKEY_PARAM_EC_PUB_Y)) + R"("})";
}

std::string Key::Thumbprint() const {
  std::string jwk = Jwk();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk.data()), jwk.size(), digest);
  return Base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string Key::SignES256(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // An ES256 signature in DER takes at most 72 bytes, so 80 is enough, and n comes back as the
  // length written.
  std::string der(80, '\0');
  size_t n = der.size();
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_->p) == 1 &&
            EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &n,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) {
    ERR_clear_error();
    return {};
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // DER stores r and s as minimal signed integers of varying length, while JWS wants each as
  // exactly 32 bytes with leading zeros, side by side in 64.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32) != 32) {
    raw.clear();
  }
  ECDSA_SIG_free(sig);
  return raw;
}

qarn::Result<std::string> Key::Csr(const std::vector<std::string>& names) const {
  if (names.empty()) return qarn::Error{"a certificate request needs a name"};
  X509_REQ* req = X509_REQ_new();
  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // Version value 0 stands for version 1, the only version defined for certificate requests.
  bool ok = req && sans && exts && X509_REQ_set_version(req, 0) == 1 && X509_REQ_set_pubkey(req, key_->p) == 1;
  // The names go in as values, never through OpenSSL's configuration syntax.
  ok = ok && X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1, 0) == 1;
  for (const std::string& n : names) {
    if (!ok) break;
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ok = g && s && ASN1_STRING_set(s, n.data(), static_cast<int>(n.size())) == 1;
    if (ok) {
      // On success the string passes to the GENERAL_NAME and the name to sans, so
      // GENERAL_NAMES_free below releases both. On failure both are freed here.
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(sans, g);
    } else {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(g);
    }
  }
  // The extension holds an encoding of the names, so sans is still this function's to free.
  X509_EXTENSION* ext = ok ? X509V3_EXT_i2d(NID_subject_alt_name, 0, sans) : nullptr;
  ok = ext && sk_X509_EXTENSION_push(exts, ext) > 0 && X509_REQ_add_extensions(req, exts) == 1 &&
       X509_REQ_sign(req, key_->p, EVP_sha256()) > 0;
  // exts owns ext only once the push succeeded. Freeing it here covers the case where it was never
  // pushed, without a double free in pop_free below.
  if (!ok && ext && sk_X509_EXTENSION_num(exts) == 0) X509_EXTENSION_free(ext);
  std::string der;
  if (ok) {
    // The first call only measures the encoding; the second writes it and advances p.
    int n = i2d_X509_REQ(req, nullptr);
    der.resize(n > 0 ? static_cast<size_t>(n) : 0);
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    ok = n > 0 && i2d_X509_REQ(req, &p) == n;
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  GENERAL_NAMES_free(sans);
  X509_REQ_free(req);
  if (!ok) return qarn::Error{OpenSslError("cannot make the certificate request")};
  return der;
}

}  // namespace tessim::acme::internal
