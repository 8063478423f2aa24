// The ACME client's cryptography, name checks and the redirect of plain requests, without a
// network.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <regex>

#include "qarn/logging.h"
#include "tessim/acme/acme.h"
#include "tessim/acme/internal/jose.h"
#include "tessim/testing.h"

namespace tessim::acme {
namespace {

using internal::Base64Url;
using internal::Key;

TEST(Base64Url, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {.in = "", .out = ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xfe", 3), "-__-"},  // the URL-safe letters, no padding
      {std::string("\0\0", 2), "AAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Base64Url(c.in), c.out);
  }
}

// The raw r || s signature as DER, for OpenSSL's verification.
std::string derSignature(const std::string& raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG_set0(sig, BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

EVP_PKEY* publicOf(const Key& key) {
  std::string pem = key.Pem();
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* p = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return p;
}

bool verifies(const Key& key, const std::string& data, const std::string& raw) {
  EVP_PKEY* p = publicOf(key);
  std::string der = derSignature(raw);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, p) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(p);
  return ok;
}

TEST(Key, SignsES256InRawForm) {
  auto key = Key::Generate();
  ASSERT_TRUE(key.ok()) << key.errorText();
  // Many signatures: r or s with leading zero bytes must still take 32 bytes each.
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    std::string data = "eyJhbGciOiJFUzI1NiJ9." + std::to_string(i);
    std::string sig = key.value.SignES256(data);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(verifies(key.value, data, sig));
    EXPECT_FALSE(verifies(key.value, data + "x", sig));
  }
}

TEST(Key, JwkThumbprintAndPemRoundTrip) {
  auto key = Key::Generate();
  ASSERT_TRUE(key.ok());
  std::string jwk = key.value.Jwk();
  // Members in lexical order, no blanks (RFC 7638), coordinates of 32 bytes.
  EXPECT_TRUE(std::regex_match(jwk, std::regex(R"(\{"crv":"P-256","kty":"EC","x":"[A-Za-z0-9_-]{43}","y":"[A-Za-z0-9_-]{43}"\})")))
      << jwk;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk.data()), jwk.size(), digest);
  EXPECT_EQ(key.value.Thumbprint(), Base64Url(std::string(reinterpret_cast<char*>(digest), sizeof digest)));

  auto again = Key::FromPem(key.value.Pem());
  ASSERT_TRUE(again.ok()) << again.errorText();
  EXPECT_EQ(again.value.Jwk(), jwk);
}

TEST(Key, FromPemRefusesOtherKeys) {
  auto pemOf = [](EVP_PKEY* p) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, p, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    EVP_PKEY_free(p);
    return s;
  };
  struct Case {
    const char* name;
    std::string pem;
    const char* error;
  } cases[] = {
      {.name = "empty", .pem = "", .error = "cannot read the key"},
      {"garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "cannot read the key"},
      {"P-384", pemOf(EVP_EC_gen("P-384")), "the key is no P-256 key"},
      {"Ed25519", pemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), "the key is no P-256 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = Key::FromPem(c.pem);
    ASSERT_FALSE(k.ok());
    EXPECT_TRUE(k.errorText().starts_with(c.error)) << k.errorText();
  }
}

TEST(Key, CsrNamesEveryNameAndIsSignedByTheKey) {
  auto key = Key::Generate();
  ASSERT_TRUE(key.ok());
  // A name with a comma would be two names in OpenSSL's configuration syntax; it stays one.
  std::vector<std::string> names = {"a.test", "www.a.test", "b.test,DNS:evil.test"};
  auto csr = key.value.Csr(names);
  ASSERT_TRUE(csr.ok()) << csr.errorText();
  auto* p = reinterpret_cast<const unsigned char*>(csr.value.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.value.size()));
  ASSERT_NE(req, nullptr);
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  EXPECT_EQ(X509_REQ_verify(req, pub), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  std::vector<std::string> got;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    auto* sans = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
    for (int k = 0; k < sk_GENERAL_NAME_num(sans); ++k) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, k);
      ASSERT_EQ(g->type, GEN_DNS);
      got.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       ASN1_STRING_length(g->d.dNSName));
    }
    GENERAL_NAMES_free(sans);
  }
  EXPECT_EQ(got, names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EVP_PKEY_free(pub);
  X509_REQ_free(req);

  EXPECT_FALSE(key.value.Csr({}).ok());
}

TEST(Manager, RefusesWhatIsNoDnsName) {
  qarn::logging::SetSink([](std::string_view) {});
  tessim::testing::TempDir dir;
  Settings s;
  s.directory = "https://127.0.0.1:1/dir";  // never reached: the names are refused first
  s.storage = dir.path() + "/acme";
  Manager m(s);
  const char* bad[] = {"", "a..b", ".a", "a.", "-a.b", "a-.b", "a_b.c", "ex ample.org", "a/b", "../x", "*.a.b",
                       "\xc3\xa4.de", "a\nb"};
  for (const char* n : bad) {
    SCOPED_TRACE(n);
    auto err = m.Manage({n});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text.starts_with("not a DNS name: ")) << err->text;
  }
  EXPECT_EQ(m.Manage({})->text, "no host names to serve");
  std::string label63(63, 'a');
  std::string tooLong = label63 + "." + label63 + "." + label63 + "." + label63 + ".de";
  EXPECT_TRUE(m.Manage({tooLong})->text.starts_with("not a DNS name"));
  EXPECT_FALSE(std::filesystem::exists(s.storage)) << "nothing is made for refused names";
  qarn::logging::SetSink({});
}

TEST(Manager, AnswersOnlyPendingChallenges) {
  Manager m(Settings{});
  struct Case {
    const char* path;
  } cases[] = {{.path = "/.well-known/acme-challenge/token"}, {"/.well-known/acme-challenge/"}, {"/"}, {"/other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest r;
    r.path = c.path;
    HttpResponse w;
    EXPECT_FALSE(m.HandleChallenge(r, w));
    EXPECT_TRUE(w.body.empty());
  }
}

TEST(HttpRedirectHandler, Table) {
  struct Case {
    const char* host;
    const char* target;
    const char* location;
  } cases[] = {
      {.host = "example.org:80", .target = "/a?b=1", .location = "https://example.org/a?b=1"},
      {"example.org", "/a?b=1", "https://example.org/a?b=1"},
      {"example.org:8080", "/", "https://example.org/"},
      {"[2001:db8::1]:80", "/x", "https://[2001:db8::1]/x"},
      {"[2001:db8::1]", "/x", "https://[2001:db8::1]/x"},
      {"example.org", "http://example.org/p?q", "https://example.org/p?q"},  // absolute form
      {"", "/p", "https:///p"},
      {"bad\r\nX-Injected: 1", "/", "https://bad%0D%0AX-Injected/"},  // never a second header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HttpRequest r;
    r.method = "POST";
    r.host = c.host;
    r.target = c.target;
    HttpResponse w;
    httpRedirectHandler(w, r);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.Header("Location"), c.location);
    EXPECT_EQ(w.Header("Connection"), "close");
  }
}

TEST(SecureServing, ShutdownWithoutHttpsDoesNothing) {
  std::string log;
  qarn::logging::SetSink([&](std::string_view line) { log += line; });
  Shutdown();
  Shutdown();
  qarn::logging::SetSink({});
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace tessim::acme
