// Sessions over real HTTP: the cookie, the idle time-out, and one session's requests served
// one at a time while other sessions go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "qarn/logging.h"
#include "session/session.h"
#include "tessim/http.h"
#include "tessim/testing.h"
#include "testing/wait.h"

namespace tessim {
namespace {

using namespace std::chrono_literals;
using testing::Client;

struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  session::Clock clock() const {
    auto p = ns;
    return [p] { return session::Time(std::chrono::nanoseconds(p->load())); };
  }
  void advance(session::Duration d) { *ns += d.count(); }
};

// The session cookie's id from a reply; empty when none was set.
std::string sessid(const testing::Reply& r) {
  for (const std::string& c : r.all("Set-Cookie")) {
    if (c.starts_with("sessid=")) return c.substr(7, c.find(';') - 7);
  }
  return {};
}

class SessionHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qarn::logging::SetSink([](std::string_view) {}); }
  static void TearDownTestSuite() { qarn::logging::SetSink({}); }

  void SetUp() override {
    store_ = session::NewInMemStoreOptions(
        {.SessCleanerInterval = 5ms, .Logger = [](std::string_view) {}, .clock = fake_.clock()});
    manager_ = std::make_shared<session::CookieManager>(store_, "sessid", false, 7776000, "/");
  }

  // The session of the request, made when there is none (as the page handler does).
  session::SessionPtr session(HttpRequest& r, HttpResponse& w) {
    session::SessionPtr s = manager_->Get(r);
    if (!s) {
      s = session::NewSessionOptions(session::WithRequestLock({.clock = fake_.clock()}));
      manager_->Add(s, w);
    }
    return s;
  }

  void start(Handler h) {
    ServerOptions o;
    o.threads = 2;
    server_ = std::make_unique<HttpServer>(std::move(h), o);
    ASSERT_FALSE(server_->Listen("127.0.0.1:0").has_value());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  FakeClock fake_;
  std::shared_ptr<session::Store> store_;
  std::shared_ptr<session::CookieManager> manager_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_F(SessionHttpTest, CookieAndIdleTimeout) {
  start([this](HttpRequest& r, HttpResponse& w) { w.body = session(r, w)->ID(); });
  Client c(server_->Port());
  auto first = c.Request("GET", "/");
  ASSERT_TRUE(first);
  std::string id = sessid(*first);
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(first->body, id);
  EXPECT_EQ(first->header("Set-Cookie"), "sessid=" + id + "; Path=/; Max-Age=7776000; HttpOnly; SameSite=Lax");

  std::string cookie = "Cookie: sessid=" + id + "\r\n";
  // A session that times out soon shows when a sweep has judged the first one.
  store_->Add(session::NewSessionOptions({.Timeout = 1min, .clock = fake_.clock()}));
  fake_.advance(30min);  // idle exactly the time-out: kept
  ASSERT_TRUE(testing_wait::Until([this] { return store_->Len() == 1; }));
  auto again = c.Request("GET", "/", cookie);
  EXPECT_EQ(again->body, id);
  EXPECT_EQ(sessid(*again), "");

  fake_.advance(30min + 1ns);
  ASSERT_TRUE(testing_wait::Until([this] { return store_->Len() == 0; }));
  auto fresh = c.Request("GET", "/", cookie);
  std::string newID = sessid(*fresh);
  EXPECT_EQ(newID.size(), 24u);
  EXPECT_NE(newID, id);
  EXPECT_EQ(fresh->body, newID);
}

TEST_F(SessionHttpTest, OneSessionAtATimeOthersAlongside) {
  std::mutex mu;
  std::condition_variable company;
  std::map<std::string, int> active, maxActive;
  int total = 0, maxTotal = 0;
  std::atomic<bool> rounds{false};
  start([&](HttpRequest& r, HttpResponse& w) {
    session::SessionPtr s = session(r, w);
    std::lock_guard request(*session::RequestLock(*s));
    {
      std::unique_lock lock(mu);
      int& a = ++active[s->ID()];
      maxActive[s->ID()] = std::max(maxActive[s->ID()], a);
      maxTotal = std::max(maxTotal, ++total);
      company.notify_all();
      // The first request of the rounds waits for one of another session to run beside it:
      // it comes unless sessions are served one after the other.
      if (rounds) company.wait_for(lock, testing_wait::kPatience, [&] { return maxTotal >= 2; });
    }
    // Held a little, so that two requests of one session would overlap if they could.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    --active[s->ID()];
    --total;
    w.body = "ok";
  });

  std::vector<std::string> cookies;
  for (int i = 0; i < 3; ++i) {
    auto r = Client(server_->Port()).Request("GET", "/");
    ASSERT_TRUE(r);
    cookies.push_back("Cookie: sessid=" + sessid(*r) + "\r\n");
  }
  rounds = true;
  std::vector<std::future<bool>> requests;
  for (int round = 0; round < 4; ++round) {
    for (const std::string& cookie : cookies) {
      requests.push_back(std::async(std::launch::async, [this, cookie] {
        auto r = Client(server_->Port()).Request("GET", "/", cookie);
        return r && r->body == "ok";
      }));
    }
  }
  for (auto& f : requests) EXPECT_TRUE(f.get());
  std::lock_guard lock(mu);
  ASSERT_EQ(maxActive.size(), 3u);
  for (auto& [id, most] : maxActive) EXPECT_EQ(most, 1) << id;
  EXPECT_GE(maxTotal, 2);  // different sessions ran at the same time
}

}  // namespace
}  // namespace tessim
