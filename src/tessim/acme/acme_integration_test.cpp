// Secure serving against a real ACME test server (pebble, started by the test fixture): the
// server obtains a certificate for "localhost", serves over TLS, redirects plain HTTP,
// renews while clients keep connecting, and refuses to serve when the order is refused.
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
#include "tessim/testing_tls.h"
#include "tessim/tls.h"
#include "vantor/tessim/testing.h"
#include "vantor/tessim/testing_program.h"

namespace tessim::acme {
namespace {

using namespace std::chrono_literals;
using tessim::testing::Client;
using tessim::testing::TempDir;
using tessim::testing::TlsClient;
using tessim::testing::TlsClientOptions;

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
    settings_.caBundle = env_["ca"];
    settings_.storage = dir_.path() + "/acme";
    settings_.httpPort = std::stoi(env_["http_port"]);
    settings_.httpsPort = freePort();
    qarn::logging::SetSink([this](std::string_view line) {
      std::lock_guard l(logMu_);
      log_ += std::string(line) + "\n";
    });
  }
  void TearDown() override {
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
    Configure(settings_);
    serving_ = std::async(std::launch::async, [names, limits] {
      return HTTPS(names, [](HttpRequest& r, HttpResponse& w) { w.body = "secure " + r.method + " " + r.path; },
                   limits);
    });
    for (int i = 0; i < 3000; ++i) {
      if (serving_.wait_for(0s) == std::future_status::ready) {
        auto err = serving_.get();
        ADD_FAILURE() << "HTTPS ended: " << (err ? err->text : "without an error");
        return false;
      }
      if (Client(settings_.httpsPort).connected()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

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
  EXPECT_NE(log().find("[localhost] Serving HTTP->HTTPS on [::]:" + std::to_string(settings_.httpPort) + " and [::]:" +
                       std::to_string(settings_.httpsPort)),
            std::string::npos)
      << log();

  struct Case {
    const char* name;
    int version;
    bool ok;
  } cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, true},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.1", TLS1_1_VERSION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClientOptions o = verified();
    o.minVersion = o.maxVersion = c.version;
    o.lowSecurity = c.version < TLS1_2_VERSION;
    TlsClient client(settings_.httpsPort, o);
    ASSERT_EQ(client.ok(), c.ok) << client.error();
    if (!c.ok) continue;
    auto r = client.Get("/page?x=1", "localhost");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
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
      {"GET", "/a?b=1", "localhost:80", "https://localhost/a?b=1"},
      {"POST", "/form", "localhost", "https://localhost/form"},
      {"GET", "/.well-known/acme-challenge/unknown", "localhost", "https://localhost/.well-known/acme-challenge/unknown"},
      {"GET", "/", "[::1]:8080", "https://[::1]/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Client client(static_cast<uint16_t>(settings_.httpPort));
    ASSERT_TRUE(client.connected());
    std::string req = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: 0\r\n\r\n";
    client.Send(req);
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->header("Location"), c.location);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.ClosedWithin(2s));
  }
}

TEST_F(SecureServing, BodyLimitsApplyOverTls) {
  ASSERT_TRUE(serve({"localhost"}, [](const HttpRequest&) { return BodyLimits{100, 100, false}; })) << log();
  TlsClient client(settings_.httpsPort, verified());
  ASSERT_TRUE(client.ok()) << client.error();
  std::string body(200, 'x');
  auto r = client.Request("POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: 200\r\n\r\n" + body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST_F(SecureServing, ARenewalSwapsTheCertificateWithoutAFailedHandshake) {
  ASSERT_TRUE(serve({"localhost"})) << log();
  std::string first = TlsClient(settings_.httpsPort, verified()).serial();
  ASSERT_FALSE(first.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> handshakes{0}, failures{0};
  std::set<std::string> serials;
  std::mutex serialsMu;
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
  auto err = CurrentManager()->RenewNow();
  EXPECT_FALSE(err) << err->text;
  std::string renewed = TlsClient(settings_.httpsPort, verified()).serial();
  stop = true;
  clientLoop.join();
  EXPECT_NE(renewed, first);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(handshakes, 0);
  for (const std::string& s : serials) EXPECT_TRUE(s == first || s == renewed) << s;
  EXPECT_NE(log().find("certificate obtained for localhost"), std::string::npos);
}

TEST_F(SecureServing, AStoredCertificateIsLoadedWithoutAnOrder) {
  ASSERT_TRUE(serve({"localhost"})) << log();
  std::string first = TlsClient(settings_.httpsPort, verified()).serial();
  Shutdown();
  ASSERT_FALSE(serving_.get());
  EXPECT_FALSE(Client(settings_.httpsPort).connected()) << "the listeners are closed after the last call";

  {
    std::lock_guard l(logMu_);
    log_.clear();
  }
  ASSERT_TRUE(serve({"localhost"})) << log();
  EXPECT_EQ(TlsClient(settings_.httpsPort, verified()).serial(), first);
  EXPECT_EQ(log().find("certificate obtained"), std::string::npos) << log();
}

TEST_F(SecureServing, ARefusedOrderLeavesNothingListening) {
  Register(settings_);
  auto server = NewWithConfig("127.0.0.1:443", qarn::Graph::New(), qarn::Graph::New());
  ASSERT_TRUE(server.ok());
  auto err = server.value->Serve(true, 0, [](HttpRequest&, HttpResponse&) {}, "");
  ASSERT_TRUE(err);
  // A host name that is an address is no DNS identifier: the authority refuses the order.
  EXPECT_NE(err->text.find("urn:ietf:params:acme:error:malformed"), std::string::npos) << err->text;
  EXPECT_NE(log().find(err->text), std::string::npos) << log();
  EXPECT_FALSE(Client(settings_.httpsPort).connected());
  EXPECT_FALSE(Client(static_cast<uint16_t>(settings_.httpPort)).connected());
}

TEST_F(SecureServing, CallsServingTogetherShareTheListeners) {
  ASSERT_TRUE(serve({"localhost"})) << log();
  auto second = std::async(std::launch::async, [] { return HTTPS({"localhost"}); });
  // The second call serves beside the first: its listen does not fail with "in use".
  auto servingLines = [&] {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find("Serving HTTP->HTTPS"); at != std::string::npos; at = l.find("Serving HTTP->HTTPS", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 3000 && servingLines() < 2 && second.wait_for(0s) != std::future_status::ready; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(servingLines(), 2u) << log();
  TlsClient client(settings_.httpsPort, verified());
  EXPECT_TRUE(client.ok()) << client.error();
  Shutdown();
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(serving_.get());
  EXPECT_NE(log().find("Shutting down server h1"), std::string::npos);
  EXPECT_NE(log().find("Shutting down server h2"), std::string::npos);
  EXPECT_FALSE(Client(settings_.httpsPort).connected());
}

TEST_F(SecureServing, APortInUseIsReportedAndNothingListens) {
  vantor::tessim::testing::BusyPort busy;
  settings_.httpsPort = busy.port();
  Configure(settings_);
  auto err = HTTPS({"localhost"});
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("in use"), std::string::npos) << err->text;
  EXPECT_FALSE(Client(static_cast<uint16_t>(settings_.httpPort)).connected()) << "port 80 is closed again";
}

TEST_F(SecureServing, QdServerServesOverTlsWithACertificateFromTheAuthority) {
  std::string home = dir_.path() + "/home";
  vantor::tessim::testing::writeApp(home + "/app");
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
  EXPECT_EQ(page->header("Location"), "/login?redirect=/");
  // Cookies of a secure server are marked Secure.
  std::vector<std::string> cookies = r->all("Set-Cookie");
  ASSERT_FALSE(cookies.empty());
  for (const std::string& c : cookies) EXPECT_NE(c.find("; Secure"), std::string::npos) << c;

  Client plain(static_cast<uint16_t>(settings_.httpPort));
  auto moved = plain.Request("GET", "/login");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->header("Location"), "https://test/login");

  struct stat st {};
  EXPECT_EQ(::stat((home + "/acme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tessim::acme
