// Secure serving against a real ACME test server (pebble, started by the test fixture): the
// server obtains a certificate for "localhost", serves over TLS, redirects plain HTTP,
// renews while clients keep connecting, and refuses to serve when the order is refused.
// Against an authority of the test's own whose replies take unexpected shapes: each is a
// failure of that order, and a stored certificate serves while renewals fail.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qarn/logging.h"
#include "tessim/acme/acme.h"
#include "tessim/server.h"
#include "tessim/testing.h"
#include "tessim/testing_tls.h"
#include "tessim/tls.h"
#include "testing/wait.h"
#include "vantor/tessim/testing.h"
#include "vantor/tessim/testing_program.h"

namespace tessim::acme {
namespace {

using namespace std::chrono_literals;
using tessim::testing::Client;
using tessim::testing::TempDir;
using tessim::testing::TlsClient;
using tessim::testing::TlsClientOptions;

// Reads "key=value" lines from the test authority's state file. Lines without "=" are skipped, and
// the value is everything after the first "=". A missing file gives an empty map, which SetUp
// reports as a failure.
std::map<std::string, std::string> pebble() {
  std::map<std::string, std::string> env;
  std::ifstream in(QD_PEBBLE_STATE "/env");
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

using vantor::tessim::testing::freePort;

class SecureServing : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = pebble();
    ASSERT_FALSE(env_["directory"].empty()) << "no pebble state in " QD_PEBBLE_STATE;
    root_ = vantor::tessim::testing::read(env_["root"]);
    settings_.directory = env_["directory"];
    // The root of the test authority's directory server, trusted for the directory requests only.
    settings_.caBundle = env_["ca"];
    settings_.storage = dir_.path() + "/acme";
    // HTTP-01 answers are served on the plain port, so it must be the one the authority's
    // environment names. The TLS port is any free one.
    settings_.httpPort = std::stoi(env_["http_port"]);
    settings_.httpsPort = freePort();
    // Lines come from server and renewal threads, so appends are serialised.
    qarn::logging::SetSink([this](std::string_view line) {
      std::lock_guard l(logMu_);
      log_ += std::string(line) + "\n";
    });
  }
  void TearDown() override {
    // Waiting on the future ensures HTTPS has returned before the sink is reset and the temporary
    // folder goes.
    Shutdown();
    if (serving_.valid()) serving_.wait();
    qarn::logging::SetSink({});
  }

  std::string log() {
    std::lock_guard l(logMu_);
    return log_;
  }

  // HTTPS on a thread of its own; true once its TLS port answers.
  bool serve(std::vector<std::string> names, std::function<BodyLimits(const HttpRequest&)> limits = {}) {
    // HTTPS uses the configured settings, so Configure must come first.
    Configure(settings_);
    // Names and limits are captured by value because the task outlives this call. The router
    // echoes method and path, which carries no query.
    serving_ = std::async(std::launch::async, [names, limits] {
      return HTTPS(names, [](HttpRequest& r, HttpResponse& w) { w.body = "secure " + r.method + " " + r.path; },
                   limits);
    });
    bool ended = false;
    // Polls until either HTTPS has already returned, which means it failed to start, or its TLS
    // port accepts connections.
    bool up = testing_wait::Until([&] {
      ended = serving_.wait_for(0s) == std::future_status::ready;
      return ended || Client(settings_.httpsPort).connected();
    });
    if (ended) {
      auto err = serving_.get();
      ADD_FAILURE() << "HTTPS ended: " << (err ? err->text : "without an error");
      return false;
    }
    return up;
  }
  // Whether the log gets the line (it may come after the port answers).
  bool logged(const std::string& line) {
    return testing_wait::Until([&] { return log().find(line) != std::string::npos; });
  }

  // Trusts only the authority's root and sends "localhost" as the server name, so a handshake
  // succeeds only with a certificate that authority issued.
  TlsClientOptions verified() const { return {.serverName = "localhost", .rootsPem = root_}; }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string root_;
  Settings settings_;
  std::future<std::optional<qarn::Error>> serving_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(SecureServing, ObtainsACertificateAndServesOverTls) {
  ASSERT_TRUE(serve({"localhost"}, [](const HttpRequest&) { return BodyLimits{100, 100, false}; })) << log();
  // The line names both listeners on every interface, plain port first.
  EXPECT_TRUE(logged("[localhost] Serving HTTP->HTTPS on [::]:" + std::to_string(settings_.httpPort) + " and [::]:" +
                     std::to_string(settings_.httpsPort)))
      << log();

  struct Case {
    const char* name;
    int version;
    bool ok;
  } cases[] = {
      {.name = "TLS 1.3", .version = TLS1_3_VERSION, .ok = true},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.1", TLS1_1_VERSION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClientOptions o = verified();
    o.minVersion = o.maxVersion = c.version;
    // The client is allowed the weak version, so a failed TLS 1.1 handshake shows the server's
    // refusal, not the client's.
    o.lowSecurity = c.version < TLS1_2_VERSION;
    TlsClient client(settings_.httpsPort, o);
    ASSERT_EQ(client.ok(), c.ok) << client.error();
    if (!c.ok) continue;
    auto r = client.Get("/page?x=1", "localhost");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The query "?x=1" is not part of the path the router sees.
    EXPECT_EQ(r->body, "secure GET /page");
  }

  // curl, trusting only the authority's root, sees the same.
  std::string cmd = "curl -sS --cacert " + env_["root"] + " https://localhost:" + std::to_string(settings_.httpsPort) +
                    "/by-curl 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns curl's exit status, and zero means success.
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "secure GET /by-curl");

  // Keys are the owner's only.
  const std::string& d = env_["directory"];  // https://localhost:<port>/dir
  size_t colon = d.rfind(':');
  std::string folder = settings_.storage + "/localhost_" + d.substr(colon + 1, d.find('/', colon) - colon - 1);
  for (const char* f : {"account.key", "localhost.key", "localhost.crt"}) {
    SCOPED_TRACE(f);
    struct stat st {};
    std::string path = folder + "/" + f;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Only the permission bits are compared. Every file is readable and writable by the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SecureServing, PlainHttpIsRedirected) {
  ASSERT_TRUE(serve({"localhost"})) << log();
  struct Case {
    const char* method;
    const char* target;
    const char* host;
    const char* location;
  } cases[] = {
      {.method = "GET", .target = "/a?b=1", .host = "localhost:80",
       .location = "https://localhost/a?b=1"},
      {"POST", "/form", "localhost", "https://localhost/form"},
      {"GET", "/.well-known/acme-challenge/unknown", "localhost", "https://localhost/.well-known/acme-challenge/unknown"},
      {"GET", "/", "[::1]:8080", "https://[::1]/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Client client(static_cast<uint16_t>(settings_.httpPort));
    ASSERT_TRUE(client.connected());
    // Content-Length 0 frames the POST without a body.
    std::string req = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: 0\r\n\r\n";
    client.Send(req);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->header("Location"), c.location);
    EXPECT_EQ(r->header("Connection"), "close");
    // The reply carries "Connection: close", and the server closes the connection after it.
    EXPECT_TRUE(client.ClosedWithin());
  }
}

TEST_F(SecureServing, BodyLimitsApplyOverTls) {
  ASSERT_TRUE(serve({"localhost"}, [](const HttpRequest&) { return BodyLimits{100, 100, false}; })) << log();
  TlsClient client(settings_.httpsPort, verified());
  ASSERT_TRUE(client.ok()) << client.error();
  std::string body(200, 'x');
  // A 200-byte body exceeds the 100-byte limit, so the server answers 413.
  auto r = client.Request("POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: 200\r\n\r\n" + body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST_F(SecureServing, ARenewalSwapsTheCertificateWithoutAFailedHandshake) {
  ASSERT_TRUE(serve({"localhost"})) << log();
  // The serial of the certificate obtained at start.
  std::string first = TlsClient(settings_.httpsPort, verified()).serial();
  ASSERT_FALSE(first.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> handshakes{0}, failures{0};
  std::set<std::string> serials;
  std::mutex serialsMu;
  // Each turn makes a new TLS connection, so every handshake picks whichever certificate is
  // current. Any failed handshake or non-200 reply counts as a failure.
  std::thread clientLoop([&] {
    while (!stop) {
      TlsClient c(settings_.httpsPort, verified());
      auto r = c.ok() ? c.Get("/", "localhost") : std::nullopt;
      if (!r || r->status != 200) {
        ++failures;
        continue;
      }
      ++handshakes;
      std::lock_guard l(serialsMu);
      serials.insert(c.serial());
    }
  });
  // The renewal runs while the client loop keeps connecting.
  auto err = CurrentManager()->RenewNow();
  EXPECT_FALSE(err) << err->text;
  std::string renewed = TlsClient(settings_.httpsPort, verified()).serial();
  stop = true;
  clientLoop.join();
  EXPECT_NE(renewed, first);
  // No handshake failed while the certificate was swapped.
  EXPECT_EQ(failures, 0);
  EXPECT_GT(handshakes, 0);
  // Every connection saw either the old certificate or the new one.
  for (const std::string& s : serials) EXPECT_TRUE(s == first || s == renewed) << s;
  EXPECT_NE(log().find("certificate obtained for localhost"), std::string::npos);
}

TEST_F(SecureServing, AStoredCertificateIsLoadedWithoutAnOrder) {
  ASSERT_TRUE(serve({"localhost"})) << log();
  std::string first = TlsClient(settings_.httpsPort, verified()).serial();
  Shutdown();
  // A graceful Shutdown ends HTTPS without an error.
  ASSERT_FALSE(serving_.get());
  EXPECT_FALSE(Client(settings_.httpsPort).connected()) << "the listeners are closed after the last call";

  {
    std::lock_guard l(logMu_);
    // Clearing the log leaves only the second run's lines to check.
    log_.clear();
  }
  ASSERT_TRUE(serve({"localhost"})) << log();
  // The same serial shows the certificate came from storage.
  EXPECT_EQ(TlsClient(settings_.httpsPort, verified()).serial(), first);
  // No "certificate obtained" line means no order was placed.
  EXPECT_EQ(log().find("certificate obtained"), std::string::npos) << log();
}

TEST_F(SecureServing, ARefusedOrderLeavesNothingListening) {
  // Register configures the settings and plugs HTTPS into the server's secure mode, so serving
  // below goes through the certificate manager.
  Register(settings_);
  auto server = NewWithConfig("127.0.0.1:443", qarn::Graph::New(), qarn::Graph::New());
  ASSERT_TRUE(server.ok());
  auto err = server.value->Serve(true, 0, [](HttpRequest&, HttpResponse&) {}, "");
  ASSERT_TRUE(err);
  // A host name that is an address is no DNS identifier: the authority refuses the order.
  EXPECT_NE(err->text.find("urn:ietf:params:acme:error:malformed"), std::string::npos) << err->text;
  // The error that kept serving from starting is also written to the log.
  EXPECT_NE(log().find(err->text), std::string::npos) << log();
  EXPECT_FALSE(Client(settings_.httpsPort).connected());
  // Neither port is left listening after the refusal.
  EXPECT_FALSE(Client(static_cast<uint16_t>(settings_.httpPort)).connected());
}

TEST_F(SecureServing, CallsServingTogetherShareTheListeners) {
  ASSERT_TRUE(serve({"localhost"})) << log();
  // A second call with the same settings and ports, made while the first is serving.
  auto second = std::async(std::launch::async, [] { return HTTPS({"localhost"}); });
  // The second call serves beside the first: its listen does not fail with "in use".
  auto servingLines = [&] {
    std::string l = log();
    size_t n = 0;
    // Counts occurrences, each search starting one past the last match.
    for (size_t at = l.find("Serving HTTP->HTTPS"); at != std::string::npos; at = l.find("Serving HTTP->HTTPS", at + 1)) ++n;
    return n;
  };
  // Stops waiting early if the second call has already returned. The assertion below then reports
  // the missing line.
  testing_wait::Until([&] { return servingLines() >= 2 || second.wait_for(0s) == std::future_status::ready; });
  ASSERT_EQ(servingLines(), 2u) << log();
  TlsClient client(settings_.httpsPort, verified());
  EXPECT_TRUE(client.ok()) << client.error();
  // One Shutdown ends both calls. The log names each of their servers.
  Shutdown();
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(serving_.get());
  EXPECT_NE(log().find("Shutting down server h1"), std::string::npos);
  EXPECT_NE(log().find("Shutting down server h2"), std::string::npos);
  // The last call to return closed the shared listeners.
  EXPECT_FALSE(Client(settings_.httpsPort).connected());
}

TEST_F(SecureServing, APortInUseIsReportedAndNothingListens) {
  vantor::tessim::testing::BusyPort busy;
  // The TLS port is held by another socket, so HTTPS cannot listen there.
  settings_.httpsPort = busy.port();
  Configure(settings_);
  auto err = HTTPS({"localhost"});
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("in use"), std::string::npos) << err->text;
  // The plain listener was opened too, and it is closed again when the TLS port fails.
  EXPECT_FALSE(Client(static_cast<uint16_t>(settings_.httpPort)).connected()) << "port 80 is closed again";
}

TEST_F(SecureServing, QdServerServesOverTlsWithACertificateFromTheAuthority) {
  std::string home = dir_.path() + "/home";
  vantor::tessim::testing::writeApp(home + "/app");
  ASSERT_TRUE(vantor::tessim::testing::makeStore(home + "/data/qd.db", "pw"));  // no start without it
  // The ini points the program at the test authority and at the test's ports.
  vantor::tessim::testing::write(home + "/qd.ini", "[acme]\ndirectory = " + env_["directory"] + "\nca = " + env_["ca"] +
                                                       "\nhttp_port = " + env_["http_port"] +
                                                       "\nhttps_port = " + std::to_string(settings_.httpsPort) + "\n");
  vantor::tessim::testing::Program run(home, {"-S", "localhost:443"});
  ASSERT_TRUE(run.serving(settings_.httpsPort)) << run.log();

  TlsClient client(settings_.httpsPort, verified());
  ASSERT_TRUE(client.ok()) << client.error();
  auto r = client.Get("/login", "localhost");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("name=\"Login\""), std::string::npos) << r->body;
  auto page = client.Get("/", "localhost");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 302);
  // The root path of the program is not public and redirects to login.
  EXPECT_EQ(page->header("Location"), "/login?redirect=/");
  // Cookies of a secure server are marked Secure.
  std::vector<std::string> cookies = r->all("Set-Cookie");
  ASSERT_FALSE(cookies.empty());
  // The secure server sets no cookie without the Secure attribute.
  for (const std::string& c : cookies) EXPECT_NE(c.find("; Secure"), std::string::npos) << c;

  Client plain(static_cast<uint16_t>(settings_.httpPort));
  auto moved = plain.Request("GET", "/login");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->header("Location"), "https://test/login");

  struct stat st {};
  EXPECT_EQ(::stat((home + "/acme").c_str(), &st), 0);
  // The program keeps its certificate storage under its home folder, with owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An authority that answers as RFC 8555 says, without checking signatures, except for the
// replies a case changes. "BASE" in a reply stands for its URL.
class OddAuthority {
 public:
  struct Replies {
    std::string nonce = "bm9uY2U";
    std::string accountLocation = "BASE/acct/1";
    std::string orderLocation = "BASE/order/1";
    // With the default replies, the challenge is pending at first and then turns invalid with "no
    // answer", so an order fails unless a case changes that reply.
    std::string authz = R"({"identifier":{"type":"dns","value":"localhost"},"status":"pending",)"
                        R"("challenges":[{"type":"http-01","url":"BASE/chall/1","token":"tok"}]})";
    // The authorisation once the challenge is answered.
    std::string after = R"({"status":"invalid","challenges":[{"type":"http-01",)"
                        R"("error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"no answer"}}]})";
  };

  explicit OddAuthority(Replies replies, const TempDir& dir) : replies_(std::move(replies)) {
    // The authority serves with a self-signed certificate for localhost, and its chain is written
    // as the CA file the Manager trusts for the directory.
    pem_ = tessim::testing::SelfSigned({"localhost"});
    caFile_ = dir.path() + "/odd-ca.pem";
    vantor::tessim::testing::write(caFile_, pem_.chain);
    auto store = std::make_shared<CertificateStore>();
    store->Put("localhost", Certificate::FromPem(pem_.chain, pem_.key).value);
    store->SetDefault("localhost");
    ServerOptions o;
    o.threads = 2;
    o.certificates = store;
    server_ = std::make_unique<HttpServer>([this](HttpRequest& r, HttpResponse& w) { answer(r, w); }, o);
    // Listening on port 0 lets the system choose a free port. An empty result means no error.
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
    // The URL uses "localhost" so that it matches the certificate's name.
    base_ = "https://localhost:" + std::to_string(server_->Port());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~OddAuthority() {
    server_->Shutdown();
    thread_.join();
  }
  std::string directory() const { return base_ + "/dir"; }
  const std::string& caFile() const { return caFile_; }
  const tessim::testing::Pem& pem() const { return pem_; }

 private:
  std::string based(std::string text) const {
    // The inserted URL has no "BASE" in it, so searching again from the point of replacement moves
    // on to the next occurrence.
    for (size_t at = text.find("BASE"); at != std::string::npos; at = text.find("BASE", at)) text.replace(at, 4, base_);
    return text;
  }
  void answer(HttpRequest& r, HttpResponse& w) {
    // Every reply, the directory included, carries this nonce, so a bad nonce fails the first
    // request that needs one.
    w.SetHeader("Replay-Nonce", replies_.nonce);
    w.SetHeader("Content-Type", "application/json");
    if (r.path == "/dir") {
      w.body = based(R"({"newNonce":"BASE/nonce","newAccount":"BASE/account","newOrder":"BASE/order"})");
    } else if (r.path == "/account") {
      w.status = 201;
      w.SetHeader("Location", based(replies_.accountLocation));
      w.body = "{}";
    } else if (r.path == "/order") {
      w.status = 201;
      w.SetHeader("Location", based(replies_.orderLocation));
      w.body = based(R"({"status":"pending","authorizations":["BASE/authz/1"],"finalize":"BASE/finalize"})");
    } else if (r.path == "/authz/1") {
      // The first fetch of the authorisation gets `authz`, and every later fetch gets `after`. The
      // counter is atomic because the server runs two threads.
      w.body = based(authzReplies_++ == 0 ? replies_.authz : replies_.after);
    } else if (r.path == "/order/1") {
      // The order is never ready. Every order ends in a failure.
      w.body = R"({"status":"invalid"})";
    } else if (r.path != "/nonce") {
      // The nonce path gets an empty body. Every other path, such as the challenge or finalize,
      // gets an empty object.
      w.body = "{}";
    }
  }

  Replies replies_;
  tessim::testing::Pem pem_;
  std::string caFile_, base_;
  std::atomic<int> authzReplies_{0};
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

class MalformedReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    qarn::logging::SetSink([this](std::string_view line) {
      std::lock_guard l(logMu_);
      log_ += std::string(line) + "\n";
    });
  }
  void TearDown() override { qarn::logging::SetSink({}); }
  Settings settingsFor(const OddAuthority& ca) {
    Settings s;
    s.directory = ca.directory();
    s.caBundle = ca.caFile();
    s.storage = dir_.path() + "/acme";
    // A free plain port lets the challenge server start. This authority never connects to it.
    s.httpPort = freePort();
    return s;
  }
  std::string log() {
    std::lock_guard l(logMu_);
    return log_;
  }

  TempDir dir_;
  std::mutex logMu_;
  std::string log_;
};

// Each reply is an error of the order it belongs to, whatever its shape.
TEST_F(MalformedReplies, AreErrorsOfTheirOrder) {
  using Replies = OddAuthority::Replies;
  // Builds replies from the defaults with one change applied.
  auto with = [](auto change) {
    Replies r;
    change(r);
    return r;
  };
  const std::string challenges = R"("challenges":[{"type":"http-01","url":"BASE/chall/1","token":"tok"}]})";
  struct Case {
    const char* name;
    Replies replies;
    const char* error;  // a part of the error text
  } cases[] = {
      {.name = "well formed, refused", .replies = Replies{}, .error = "is invalid: no answer"},
      {"an identifier that is a text",
       with([&](Replies& r) { r.authz = R"({"identifier":"localhost","status":"pending",)" + challenges; }), "is invalid"},
      {"a value that is a number",
       with([&](Replies& r) { r.authz = R"({"identifier":{"type":"dns","value":5},"status":"pending",)" + challenges; }),
       "is invalid"},
      {"an error that is a text",
       with([](Replies& r) { r.after = R"({"status":"invalid","challenges":[{"type":"http-01","error":"no answer"}]})"; }),
       "is invalid: an error of no known form"},
      {"a nonce that is not UTF-8", with([](Replies& r) { r.nonce = "bm9u\xff"; }), "no nonce from"},
      {"an account Location that is not UTF-8", with([](Replies& r) { r.accountLocation = "BASE/acct/\xff"; }),
       "no URL in the reply's Location"},
      {"an order Location that is not UTF-8", with([](Replies& r) { r.orderLocation = "BASE/order/\xc3"; }),
       "no URL in the reply's Location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new authority for each case resets the authorisation counter, and its new port gives each
    // case its own storage folder.
    OddAuthority ca(c.replies, dir_);
    Manager m(settingsFor(ca));
    auto err = m.Manage({"localhost"});
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find(c.error), std::string::npos) << err->text;
    // A failed order leaves no certificate for the name.
    EXPECT_FALSE(m.Certificates()->Get("localhost"));
  }
}

// A stored certificate past its renewal time but still valid serves while the renewal fails;
// the renewal is tried again later.
TEST_F(MalformedReplies, AStoredCertificateServesWhileRenewalsFail) {
  // A nonce that is not UTF-8 makes every order from this authority fail.
  OddAuthority ca(OddAuthority::Replies{.nonce = "\xff"}, dir_);
  Settings s = settingsFor(ca);
  // 90 days of validity, 70 of them past: within the last third.
  tessim::testing::Pem stored = tessim::testing::SelfSigned({"localhost"}, 20, 42, 70);
  const std::string& d = s.directory;  // https://localhost:<port>/dir
  // The folder name takes the port between the last ":" and the last "/", as the storage layout
  // names it.
  std::string folder = s.storage + "/localhost_" + d.substr(d.rfind(':') + 1, d.rfind('/') - d.rfind(':') - 1);
  vantor::tessim::testing::write(folder + "/localhost.crt", stored.chain);
  vantor::tessim::testing::write(folder + "/localhost.key", stored.key);
  Manager m(s);
  auto err = m.Manage({"localhost"});
  // Manage succeeds because the stored certificate, though due, is still valid.
  ASSERT_FALSE(err) << err->text;
  auto served = m.Certificates()->Get("localhost");
  ASSERT_TRUE(served);
  // "2A" is 42 written in hexadecimal, the value given when the stored certificate was made, so
  // the stored certificate is the one served.
  EXPECT_EQ(served->Serial(), "2A");
  EXPECT_NE(log().find("renewal failed: obtaining a certificate for localhost: acme: no nonce from"), std::string::npos)
      << log();
}

// qdserver -S with a stored certificate due for renewal and no authority to reach serves it.
TEST_F(MalformedReplies, QdServerServesAStoredCertificateWhenTheAuthorityIsAway) {
  std::string home = dir_.path() + "/home";
  vantor::tessim::testing::writeApp(home + "/app");
  ASSERT_TRUE(vantor::tessim::testing::makeStore(home + "/data/qd.db", "pw"));  // no start without it
  // Nothing listens on this port, so every attempt to reach the authority fails.
  uint16_t away = freePort();  // nothing listens there
  uint16_t https = freePort();
  tessim::testing::Pem stored = tessim::testing::SelfSigned({"localhost"}, 20, 43, 70);
  // The stored chain doubles as the CA file. The ini names it relative to the home folder.
  vantor::tessim::testing::write(home + "/ca.pem", stored.chain);
  // The storage folder is named after the unreachable authority's host and port, so the program
  // finds the stored certificate there.
  vantor::tessim::testing::write(home + "/acme/localhost_" + std::to_string(away) + "/localhost.crt", stored.chain);
  vantor::tessim::testing::write(home + "/acme/localhost_" + std::to_string(away) + "/localhost.key", stored.key);
  vantor::tessim::testing::write(home + "/qd.ini", "[acme]\ndirectory = https://localhost:" + std::to_string(away) +
                                                       "/dir\nca = ca.pem\nhttp_port = " + std::to_string(freePort()) +
                                                       "\nhttps_port = " + std::to_string(https) + "\n");
  vantor::tessim::testing::Program run(home, {"-S", "localhost:443"});
  ASSERT_TRUE(run.serving(https)) << run.log();
  TlsClient client(https, {.serverName = "localhost", .rootsPem = stored.chain});
  ASSERT_TRUE(client.ok()) << client.error();
  // "2B" is 43 in hexadecimal, the value the stored certificate was made with.
  EXPECT_EQ(client.serial(), "2B");
  EXPECT_NE(run.log().find("renewal failed"), std::string::npos) << run.log();
}

}  // namespace
}  // namespace tessim::acme
