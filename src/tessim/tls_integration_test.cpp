// TLS serving over real sockets on 127.0.0.1, checked with an OpenSSL client.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "qarn/logging.h"
#include "tessim/http.h"
#include "tessim/origin.h"
#include "tessim/testing_tls.h"
#include "tessim/tls.h"

namespace tessim {
namespace {

using namespace std::chrono_literals;
using testing::Pem;
using testing::SelfSigned;
using testing::TlsClient;
using testing::TlsClientOptions;

// Records a failure together with the error text but still returns the value, which may then be
// null, so the test continues.
std::shared_ptr<const Certificate> certificateOf(const Pem& pem) {
  auto c = Certificate::FromPem(pem.chain, pem.key);
  EXPECT_TRUE(c.ok()) << c.errorText();
  return c.value;
}

class TlsTest : public ::testing::Test {
 protected:
  // Silences logging for the whole suite; TearDownTestSuite restores the default sink.
  static void SetUpTestSuite() { qarn::logging::SetSink([](std::string_view) {}); }
  static void TearDownTestSuite() { qarn::logging::SetSink({}); }

  void SetUp() override {
    // Serials 0xa1 and 0xb1 print as "A1" and "B1". The a_ certificate covers two names and is
    // stored under each.
    a_ = SelfSigned({"a.test", "www.a.test"}, 30, 0xa1);
    b_ = SelfSigned({"b.test"}, 30, 0xb1);
    store_->Put("a.test", certificateOf(a_));
    store_->Put("www.a.test", certificateOf(a_));
    store_->Put("b.test", certificateOf(b_));
    // A client that sends no SNI therefore gets serial A1.
    store_->SetDefault("a.test");
    start();
  }
  void TearDown() override { stop(); }

  void start() {
    ServerOptions o;
    o.threads = 2;
    o.headerTimeout = 10s;  // the handshake's too: a loaded machine must not reach it
    o.certificates = store_;
    server_ = std::make_unique<HttpServer>(
        [](HttpRequest& r, HttpResponse& w) {
          w.body = "over tls: " + r.path;
          w.SetHeader("X-Own-Origin", OwnOrigin(r).value_or(""));
          w.SetHeader("X-Same-Origin", SameOrigin(r) ? "yes" : "no");
        },
        o);
    auto err = server_->Listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err->text;
    // Listening on port 0 lets the kernel pick a free port, which Port then reports.
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void stop() {
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  // Trusts both self-signed certificates as roots; with a server name set, TlsClient then also
  // checks the certificate's host name.
  TlsClientOptions verified(std::string name) const {
    TlsClientOptions o;
    o.serverName = std::move(name);
    o.rootsPem = a_.chain + b_.chain;
    return o;
  }

  Pem a_, b_;
  std::shared_ptr<CertificateStore> store_ = std::make_shared<CertificateStore>();
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(TlsTest, EachRequestedNameGetsItsCertificate) {
  struct Case {
    const char* name;
    bool verify;
    const char* serial;  // empty: the handshake fails
  } cases[] = {
      {.name = "a.test", .verify = true, .serial = "A1"},
      {"www.a.test", true, "A1"},
      {"B.Test", true, "B1"},
      {"", false, "A1"},  // no name asked for: the default name's certificate
      {"c.test", false, ""},
      {"test", false, ""},
  };
  // Each case runs under TLS 1.3 and under TLS 1.2, pinned by equal minimum and maximum versions.
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_3_VERSION ? " 1.3" : " 1.2"));
      // Cases without verification trust no roots, so the failures of "c.test" and "test" come
      // from the store lookup on the server, not from client checks; an empty name sends no SNI.
      TlsClientOptions o = c.verify ? verified(c.name) : TlsClientOptions{};
      o.serverName = c.name;
      o.minVersion = o.maxVersion = version;
      TlsClient client(port_, o);
      // An empty expected serial means the handshake must fail.
      ASSERT_EQ(client.ok(), *c.serial != '\0') << client.error();
      if (!client.ok()) continue;
      EXPECT_EQ(client.serial(), c.serial);
      EXPECT_EQ(client.version(), version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
      auto r = client.Get("/x/.//page?q=1");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      // The server removes "." and empty segments, so "/x/.//page" arrives as "/x/page", and the
      // query is not part of the path.
      EXPECT_EQ(r->body, "over tls: /x/page");
    }
  }
}

// A page served over TLS has an https origin: its posts name that one, never the plain one.
TEST_F(TlsTest, TheOriginOfARequestIsHttps) {
  struct Case {
    const char* host;
    const char* origin;
    const char* own;
    const char* same;
  } cases[] = {
      {.host = "a.test", .origin = "https://a.test", .own = "https://a.test", .same = "yes"},
      {"a.test:8443", "https://a.test:8443", "https://a.test:8443", "yes"},
      {"a.test", "http://a.test", "https://a.test", "no"},
      {"a.test:443", "https://a.test", "https://a.test", "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.origin);
    TlsClient client(port_, verified("a.test"));
    ASSERT_TRUE(client.ok()) << client.error();
    auto r = client.Request(std::string("POST /form HTTP/1.1\r\nHost: ") + c.host + "\r\nOrigin: " + c.origin +
                            "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("X-Own-Origin"), c.own);
    EXPECT_EQ(r->header("X-Same-Origin"), c.same);
  }
}

TEST_F(TlsTest, VersionsCurvesSuitesAndProtocols) {
  // Whether the processor has AES instructions decides which suite the server-order case expects.
  bool aes = HasAesInstructions();
  struct Case {
    const char* name;
    TlsClientOptions options;
    bool ok;
    const char* version = nullptr;
    const char* group = nullptr;
    const char* cipher = nullptr;
    const char* protocol = nullptr;
  } cases[] = {
      {"default", {}, true, "TLSv1.3", "x25519", nullptr, ""},
      {"TLS 1.1 refused", {.minVersion = TLS1_1_VERSION, .maxVersion = TLS1_1_VERSION, .lowSecurity = true}, false},
      {"TLS 1.0 refused", {.minVersion = TLS1_VERSION, .maxVersion = TLS1_VERSION, .lowSecurity = true}, false},
      {"P-256", {.groups = "P-256"}, true, "TLSv1.3", "secp256r1", nullptr, ""},
      {"P-384 only refused", {.groups = "P-384"}, false},
      {"X25519 under 1.2", {.maxVersion = TLS1_2_VERSION}, true, "TLSv1.2", "x25519", nullptr, ""},
      {"the server's suite order",
       {.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"},
       true, "TLSv1.2", nullptr, aes ? "ECDHE-ECDSA-AES128-GCM-SHA256" : "ECDHE-ECDSA-CHACHA20-POLY1305", ""},
      {"suites without forward secrecy refused", {.maxVersion = TLS1_2_VERSION, .ciphers = "AES128-GCM-SHA256"}, false},
      {"CBC suites refused", {.maxVersion = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES128-SHA256"}, false},
      {"h2 is not offered", {.alpn = std::string("\x02h2\x08http/1.1", 12)}, true, "TLSv1.3", nullptr, nullptr, "http/1.1"},
      {"h2 alone gets no protocol", {.alpn = std::string("\x02h2", 3)}, true, "TLSv1.3", nullptr, nullptr, ""},
      {"acme-tls/1 is not answered", {.alpn = std::string("\x0a" "acme-tls/1", 11)}, true, "TLSv1.3", nullptr, nullptr, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case asks for a.test, so the certificate lookup succeeds and only the setting under
    // test decides the outcome.
    c.options.serverName = "a.test";
    TlsClient client(port_, c.options);
    ASSERT_EQ(client.ok(), c.ok) << client.error();
    if (!c.ok) continue;
    EXPECT_EQ(client.version(), c.version);
    // Group and cipher are checked only where a case names them, since otherwise they follow
    // library defaults and the processor.
    if (c.group) {
      EXPECT_EQ(client.group(), c.group);
    }
    if (c.cipher) {
      EXPECT_EQ(client.cipher(), c.cipher);
    }
    EXPECT_EQ(client.protocol(), c.protocol);
    auto r = client.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(TlsTest, AReplacedCertificateIsServedFromTheNextHandshake) {
  TlsClient before(port_, verified("b.test"));
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(before.serial(), "B1");

  // Same name, new serial 0xb2, printed as "B2".
  Pem renewed = SelfSigned({"b.test"}, 30, 0xb2);
  store_->Put("b.test", certificateOf(renewed));
  // No roots are given: the renewed certificate is not among the roots that verified() trusts.
  TlsClient after(port_, {.serverName = "b.test"});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.serial(), "B2");
  // The connection made before keeps its session.
  auto r = before.Get("/still");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "over tls: /still");
}

TEST_F(TlsTest, PlainBytesAndUnfinishedHandshakesAreClosed) {
  testing::Client plain(port_);
  ASSERT_TRUE(plain.connected());
  plain.Send("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
  // The server reads the plain request as a malformed TLS record, fails the handshake and closes
  // the socket.
  EXPECT_TRUE(plain.ClosedWithin());

  // A client that never sends its hello does not hold up the shutdown.
  testing::Client silent(port_);
  ASSERT_TRUE(silent.connected());
  stop();
  EXPECT_TRUE(silent.ClosedWithin());
}

TEST(Certificate, FromPem) {
  // Valid for 10 days, with serial 7.
  Pem a = SelfSigned({"a.test", "b.test"}, 10, 7);
  Pem other = SelfSigned({"a.test"});
  auto c = Certificate::FromPem(a.chain, a.key);
  ASSERT_TRUE(c.ok()) << c.errorText();
  EXPECT_EQ(c.value->Names(), (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(c.value->Serial(), "07");
  // notBefore is 60 seconds before now and notAfter 10 days after it, so the span is 240 hours and
  // 60 seconds, which duration_cast truncates to 240.
  auto life = std::chrono::duration_cast<std::chrono::hours>(c.value->NotAfter() - c.value->NotBefore());
  EXPECT_EQ(life.count(), 240);

  struct Case {
    const char* name;
    std::string chain, key, error;
  } cases[] = {
      {.name = "no certificate", .chain = "", .key = a.key, .error = "no certificate in the chain"},
      {"garbage", "-----BEGIN CERTIFICATE-----\nxx\n-----END CERTIFICATE-----\n", a.key, "no certificate in the chain"},
      {"no key", a.chain, "", "cannot read the private key"},
      {"another key", a.chain, other.key, "the private key does not belong to the certificate"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Certificate::FromPem(k.chain, k.key);
    ASSERT_FALSE(r.ok());
    // A prefix match, because OpenSslError may append the library's text after ": ".
    EXPECT_TRUE(r.errorText().starts_with(k.error)) << r.errorText();
  }
}

TEST(HttpServer, ServersShareAListeningSocket) {
  qarn::logging::SetSink([](std::string_view) {});
  // Binds to port 0 on loopback, then reads the kernel's chosen port back with getsockname.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 64), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  uint16_t port = ntohs(a.sin_port);

  ServerOptions o;
  o.threads = 1;
  auto one = std::make_unique<HttpServer>([](HttpRequest&, HttpResponse& w) { w.body = "one"; }, o);
  auto two = std::make_unique<HttpServer>([](HttpRequest&, HttpResponse& w) { w.body = "two"; }, o);
  // ListenOn returns an optional error; an empty one means success, while descriptor -1 below
  // yields an error.
  ASSERT_FALSE(one->ListenOn(fd));
  ASSERT_FALSE(two->ListenOn(fd));
  EXPECT_EQ(one->Port(), port);
  EXPECT_TRUE(HttpServer([](HttpRequest&, HttpResponse&) {}).ListenOn(-1).has_value());
  std::thread t1([&] { one->Serve(); });
  std::thread t2([&] { two->Serve(); });
  for (int i = 0; i < 5; ++i) {
    testing::Client c(port);
    auto r = c.Request("GET", "/");
    ASSERT_TRUE(r);
    // Either server may accept a given connection.
    EXPECT_TRUE(r->body == "one" || r->body == "two") << r->body;
  }
  // A server that stops closes its copy only: the other keeps accepting.
  one->Shutdown();
  t1.join();
  for (int i = 0; i < 5; ++i) {
    testing::Client c(port);
    auto r = c.Request("GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "two");
  }
  two->Shutdown();
  t2.join();
  // The shared socket is still open and listening.
  testing::Client c(port);
  // The test's own descriptor still listens, so connect succeeds through the kernel's backlog even
  // though no server is accepting.
  EXPECT_TRUE(c.connected());
  ::close(fd);
  qarn::logging::SetSink({});
}

}  // namespace
}  // namespace tessim
