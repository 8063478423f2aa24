/*
 * Exercises sessions, the in-memory store and the cookie manager. Fake clocks, requests, replies
 * and a log collector stand in for time, HTTP and the process log, so each case can move time by
 * hand and see what the store logged. The cleaner's tests move the fake clock and then poll until
 * a sweep on the cleaner's own thread has acted. The last cases check the request lock and use
 * from many threads.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace session {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // Starts at one second. The counter sits behind a shared pointer, so every clock handed to a
  // session or a store reads the same value, and `advance` moves them all at once.
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  Clock clock() const {
    auto p = ns;
    // The closure captures its own copy of the pointer, so it keeps working after the FakeClock
    // goes away.
    return [p] { return Time(std::chrono::nanoseconds(p->load())); };
  }
  void advance(Duration d) { *ns += d.count(); }
};

struct Request : CookieReader {
  std::vector<std::pair<std::string, std::string>> cookies;
  // Returns the value of the first cookie of that name, so tests can put duplicates in order and
  // check that only the first one counts.
  std::optional<std::string> FirstCookie(std::string_view name) const override {
    for (auto& [n, v] : cookies) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

struct Reply : CookieWriter {
  std::vector<Cookie> set;
  void SetCookie(const Cookie& c) override { set.push_back(c); }
};

// Collects the store's log lines.
struct Log {
  // The lines and the mutex are shared with the logger closure held by the store. The cleaner
  // thread may log while the test reads `count`.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::function<void(std::string_view)> logger() const {
    auto l = lines;
    auto m = mu;
    return [l, m](std::string_view line) {
      std::lock_guard lock(*m);
      l->emplace_back(line);
    };
  }
  size_t count(std::string_view prefix) const {
    std::lock_guard lock(*mu);
    size_t n = 0;
    // `starts_with` gives a bool, which adds 1 for each matching line.
    for (auto& l : *lines) n += l.starts_with(prefix);
    return n;
  }
};

TEST(SessionID, Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    // 18 bytes in Base64 are 24 characters (18 × 4 / 3) with no padding, so every id has the same
    // length.
    std::string id = genID(18);
    ASSERT_EQ(id.size(), 24u);
    for (char c : id) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << id;
    }
    seen.insert(id);
  }
  // 2000 ids with no repeats.
  EXPECT_EQ(seen.size(), 2000u);
  // One byte fills a 4-character group with two "=", and two bytes fill it with one "=". Zero
  // bytes give an empty id.
  EXPECT_EQ(genID(1).size(), 4u);
  EXPECT_TRUE(genID(1).ends_with("=="));
  EXPECT_TRUE(genID(2).ends_with("="));
  EXPECT_EQ(genID(0), "");
  EXPECT_EQ(NewSessionOptions({})->ID().size(), 24u);
  // Zero means the default of 18 bytes (24 characters). 30 bytes give 40 characters.
  EXPECT_EQ(NewSessionOptions({.IDLength = 30})->ID().size(), 40u);
}

TEST(Session, AttributesAndTimes) {
  FakeClock fake;
  AttrTable cattrs{{"k", std::string("const")}};
  SessionPtr s = NewSessionOptions({.CAttrs = cattrs, .Attrs = {{"a", 1}}, .clock = fake.clock()});
  // A zero Timeout in the options becomes 30 minutes.
  EXPECT_EQ(s->Timeout(), 30min);
  EXPECT_TRUE(s->New());
  EXPECT_EQ(s->Created(), s->Accessed());
  EXPECT_EQ(std::any_cast<std::string>(s->CAttr("k")), "const");
  EXPECT_FALSE(s->CAttr("nosuch").has_value());
  EXPECT_EQ(std::any_cast<int>(s->Attr("a")), 1);

  s->SetAttr("b", std::string("x"));
  s->SetAttr("a", 2);
  // The copy is taken before "b" is deleted and still holds both entries. This shows the returned
  // table is apart from the session's own.
  AttrTable copy = s->Attrs();
  s->SetAttr("b", std::any());  // deletes
  EXPECT_FALSE(s->Attr("b").has_value());
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(std::any_cast<int>(copy["a"]), 2);
  // Deleting a name that was never set changes nothing and does not fail.
  s->SetAttr("nosuch", std::any());

  fake.advance(5s);
  s->Access();
  EXPECT_FALSE(s->New());
  // Access takes the time from the injected clock, so the gap is exactly the 5 seconds advanced.
  EXPECT_EQ(s->Accessed() - s->Created(), 5s);
  EXPECT_EQ(NewSessionOptions({.Timeout = 1s})->Timeout(), 1s);
}

TEST(InMemStore, GetMarksAccessed) {
  FakeClock fake;
  auto store = NewInMemStoreOptions({.Logger = [](std::string_view) {}});
  SessionPtr s = NewSessionOptions({.clock = fake.clock()});
  store->Add(s);
  EXPECT_EQ(store->Len(), 1);
  EXPECT_TRUE(s->New());
  fake.advance(1ms);
  // Get marks the session accessed, which ends New.
  EXPECT_EQ(store->Get(s->ID()), s);
  EXPECT_FALSE(s->New());
  EXPECT_EQ(store->Get("nosuch"), nullptr);
  // An empty id finds nothing, like any unknown id.
  EXPECT_EQ(store->Get(""), nullptr);
  store->Remove(s);
  // The second Remove finds no entry. The count stays at zero.
  store->Remove(s);  // nothing left to remove
  EXPECT_EQ(store->Len(), 0);
  EXPECT_EQ(store->Get(s->ID()), nullptr);
}

// Polls until the condition holds, however slowly the cleaner gets its turn.
template <class F>
bool eventually(F f) {
  return testing_wait::Until(f);
}

TEST(InMemStore, CleanerEndsSessionsIdleLongerThanTheirTimeout) {
  FakeClock fake;
  Log log;
  auto store = NewInMemStoreOptions(
      {.SessCleanerInterval = 2ms, .Logger = log.logger(), .clock = fake.clock()});
  SessionPtr kept = NewSessionOptions({.clock = fake.clock()});
  SessionPtr shortLived = NewSessionOptions({.Timeout = 1min, .clock = fake.clock()});
  store->Add(kept);
  store->Add(shortLived);

  // The default session is idle exactly 30 minutes, which is not more than its time-out. The
  // one-minute session is well past its own.
  fake.advance(30min);  // idle exactly the time-out: kept
  // The sweep that ends the short-lived one judges both at the same time, under the store's
  // lock: once it has logged, the store shows what it left.
  ASSERT_TRUE(eventually([&] { return log.count("Session timed out: ") >= 1; }));
  EXPECT_EQ(store->Len(), 1);
  EXPECT_EQ(log.count("Session timed out: "), 1u);
  EXPECT_EQ(store->Get(shortLived->ID()), nullptr);

  // One nanosecond more makes the default session's idle time exceed 30 minutes.
  fake.advance(1ns);
  ASSERT_TRUE(eventually([&] { return store->Len() == 0; }));
  EXPECT_EQ(log.count("Session timed out: "), 2u);
  // Each Add logs once, so two sessions give two "added" lines.
  EXPECT_EQ(log.count("Session added: "), 2u);

  // The log never shows an id itself.
  std::lock_guard lock(*log.mu);
  for (auto& line : *log.lines) {
    EXPECT_EQ(line.find(kept->ID()), std::string::npos) << line;
  }
}

TEST(InMemStore, AccessKeepsASessionAlive) {
  FakeClock fake;
  Log log;
  auto store = NewInMemStoreOptions(
      {.SessCleanerInterval = 2ms, .Logger = log.logger(), .clock = fake.clock()});
  SessionPtr s = NewSessionOptions({.clock = fake.clock()});
  store->Add(s);
  // Four gaps of 20 minutes make 80 minutes in all. Each gap stays under the 30-minute time-out,
  // and each Get resets the access time.
  for (int i = 0; i < 4; ++i) {
    fake.advance(20min);
    ASSERT_EQ(store->Get(s->ID()), s);
  }
  // A session that times out soon shows that a sweep has judged the other one since.
  store->Add(NewSessionOptions({.Timeout = 1min, .clock = fake.clock()}));
  // The default session has been idle only 2 minutes since the last Get, while the one-minute
  // session is past its time-out.
  fake.advance(2min);
  ASSERT_TRUE(eventually([&] { return log.count("Session timed out: ") >= 1; }));
  EXPECT_EQ(store->Len(), 1);
  EXPECT_EQ(store->Get(s->ID()), s);
}

TEST(InMemStore, CloseStopsTheCleanerAndKeepsTheTable) {
  FakeClock fake;
  InMemStoreOptions options{
      .SessCleanerInterval = 1ms, .Logger = [](std::string_view) {}, .clock = fake.clock()};
  auto store = NewInMemStoreOptions(options);
  // A store left running, whose sweep of the same time shows that a sweep's turn has passed.
  auto witness = NewInMemStoreOptions(options);
  store->Add(NewSessionOptions({.clock = fake.clock()}));
  witness->Add(NewSessionOptions({.clock = fake.clock()}));
  store->Close();
  // Closing twice only sets the flag again.
  store->Close();
  fake.advance(1h);
  ASSERT_TRUE(eventually([&] { return witness->Len() == 0; }));
  EXPECT_EQ(store->Len(), 1);
}

TEST(InMemStore, EvictIdlestTakesTheLongestIdleOfThoseAccepted) {
  FakeClock fake;
  auto store = NewInMemStoreOptions({.Logger = [](std::string_view) {}, .clock = fake.clock()});
  std::vector<SessionPtr> s;
  for (int i = 0; i < 4; ++i) {
    // Only session 0 has keep == true, so the predicate never accepts it.
    s.push_back(NewSessionOptions({.Attrs = {{"keep", i == 0}}, .clock = fake.clock()}));
    store->Add(s.back());
    fake.advance(1s);
  }
  store->Get(s[1]->ID());  // now the most recent
  auto evictable = [](const Session& x) { return !std::any_cast<bool>(x.Attr("keep")); };
  struct Step {
    bool evicted;
    int gone;  // index of the session removed; -1 for none
  } steps[] = {{.evicted = true, .gone = 2}, {true, 3}, {true, 1}, {false, -1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.gone);
    EXPECT_EQ(store->EvictIdlest(evictable), step.evicted);
    if (step.gone >= 0) {
      EXPECT_EQ(store->Get(s[static_cast<size_t>(step.gone)]->ID()), nullptr);
    }
  }
  EXPECT_EQ(store->Len(), 1);
  EXPECT_NE(store->Get(s[0]->ID()), nullptr);
}

TEST(InMemStore, RemoveIfTakesEverySessionAccepted) {
  std::vector<std::string> lines;
  auto store = NewInMemStoreOptions({.Logger = [&](std::string_view l) { lines.emplace_back(l); }});
  auto manager = NewCookieManager(store);
  // Index 3 has an owner that no step asks for, so it is the only session left at the end.
  const char* owners[] = {"ann", "bob", "ann", "", "ann"};
  std::vector<SessionPtr> s;
  for (const char* owner : owners) {
    s.push_back(NewSessionOptions({.Attrs = {{"user", std::string(owner)}}}));
    store->Add(s.back());
  }
  auto of = [](std::string user) {
    // Every session stores a std::string under "user", so the cast never fails.
    return [user](const Session& x) { return std::any_cast<std::string>(x.Attr("user")) == user; };
  };
  struct Step {
    const char* user;
    int64_t removed;
    int64_t left;
  } steps[] = {{.user = "ann", .removed = 3, .left = 2}, {"ann", 0, 2}, {"carol", 0, 2}, {"bob", 1, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.user);
    lines.clear();
    EXPECT_EQ(manager->RemoveIf(of(step.user)), step.removed);
    EXPECT_EQ(store->Len(), step.left);
    // Each removed session logs one line with the "Session removed: #" prefix and a digest, not
    // the id.
    EXPECT_EQ(static_cast<int64_t>(lines.size()), step.removed);
    for (const std::string& l : lines) EXPECT_TRUE(l.starts_with("Session removed: #")) << l;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store->Get(s[i]->ID()) != nullptr, i == 3);
  }
}

TEST(CookieManager, CookiesOfAddAndRemove) {
  auto store = NewInMemStoreOptions({.Logger = [](std::string_view) {}});
  struct Case {
    const char* name;
    std::shared_ptr<CookieManager> m;
    bool secure;
    int64_t maxAge;
  } cases[] = {
      {"defaults", NewCookieManager(store), true, 2592000},
      {"server", NewCookieManagerOptions(store, {.AllowHTTP = true, .CookieMaxAge = 7776000s}),
       false, 7776000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.m->SessIDCookieName(), "sessid");
    EXPECT_EQ(c.m->CookiePath(), "/");
    SessionPtr s = NewSessionOptions({});
    Reply reply;
    c.m->Add(s, reply);
    ASSERT_EQ(reply.set.size(), 1u);
    const Cookie& set = reply.set[0];
    EXPECT_EQ(set.name, "sessid");
    EXPECT_EQ(set.value, s->ID());
    EXPECT_EQ(set.path, "/");
    EXPECT_EQ(set.maxAge, c.maxAge);
    EXPECT_TRUE(set.httpOnly);
    EXPECT_EQ(set.secure, c.secure);
    EXPECT_EQ(set.sameSite, "Lax");

    Request req;
    EXPECT_EQ(c.m->Get(req), nullptr);
    // The id is the first "sessid", so the second value is ignored.
    req.cookies = {{"other", "x"}, {"sessid", s->ID()}, {"sessid", "second"}};
    EXPECT_EQ(c.m->Get(req), s);
    // The first "sessid" names no stored session. The valid id after it is not consulted.
    req.cookies = {{"sessid", "unknown"}, {"sessid", s->ID()}};
    EXPECT_EQ(c.m->Get(req), nullptr);  // only the first counts

    c.m->Remove(s, reply);
    // Remove writes an expiring cookie even when the session is no longer stored, so three cookies
    // are set in all.
    c.m->Remove(s, reply);  // no longer stored: the cookie is still expired
    ASSERT_EQ(reply.set.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(reply.set[i].value, "");
      EXPECT_LT(reply.set[i].maxAge, 0);
      EXPECT_TRUE(reply.set[i].httpOnly);
    }
    req.cookies = {{"sessid", s->ID()}};
    EXPECT_EQ(c.m->Get(req), nullptr);
  }
  // Built directly, the constructor applies no defaults, so the cookie name stays empty.
  CookieManager unnamed(store, "", false, 0, "/");
  Request req;
  req.cookies = {{"", "x"}};
  EXPECT_EQ(unnamed.Get(req), nullptr);
}

TEST(RequestLock, HeldAcrossARequestWithoutBlockingTheStore) {
  FakeClock fake;
  auto store = NewInMemStoreOptions(
      {.SessCleanerInterval = 1ms, .Logger = [](std::string_view) {}, .clock = fake.clock()});
  // The request lock is added to the constant attributes. A session made without WithRequestLock
  // has none.
  SessionPtr s = NewSessionOptions(WithRequestLock({.clock = fake.clock()}));
  ASSERT_NE(RequestLock(*s), nullptr);
  // Each call returns the same mutex, so every request of the session contends on one lock.
  EXPECT_EQ(RequestLock(*s), RequestLock(*s));
  EXPECT_EQ(RequestLock(*NewSessionOptions({})), nullptr);
  store->Add(s);

  // Held until the end of the test. Get, SetAttr and the cleaner must all go on without waiting
  // for it.
  std::lock_guard request(*RequestLock(*s));
  // Lookups, attributes and the cleaner go on while a request holds the lock.
  EXPECT_EQ(store->Get(s->ID()), s);
  s->SetAttr("context", 1);
  // 31 minutes exceeds the default 30-minute time-out, so the cleaner removes the session while
  // the request lock is still held.
  fake.advance(31min);
  EXPECT_TRUE(eventually([&] { return store->Len() == 0; }));
}

TEST(InMemStore, ConcurrentUse) {
  auto store = NewInMemStoreOptions({.SessCleanerInterval = 1ms, .Logger = [](std::string_view) {}});
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  // 8 threads × 200 sessions give 1600 successful Gets. The odd iterations remove their session,
  // which leaves 100 per thread, 800 in all.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        SessionPtr s = NewSessionOptions({});
        store->Add(s);
        if (store->Get(s->ID()) == s) ++found;
        s->SetAttr("n", i);
        if (i % 2) store->Remove(s);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 1600);
  EXPECT_EQ(store->Len(), 800);
}

// Global is made once per process and returns the same manager every time.
TEST(Global, IsOneManager) { EXPECT_EQ(&Global(), &Global()); }

}  // namespace
}  // namespace session
