// The application server on loopback as qdserver serves it, for the page benchmarks: the
// compiled-in trees, the page objects and a store in a home of its own (one item with a
// document of about 50 KB, and products made on demand: an item with components, each
// with four events and their actions), users logged in with a session of their own and
// kept alive. `pages` runs a page and then the minimal reply (http_server.h) with as many
// clients, so that the ratio of their request rates is taken under the same load.
// Counters: req/s, mean_ms, p50_us, p99_us, minimal_req/s, ratio, page_bytes.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "qarn/text.h"
#include "site.h"
#include "tessim/http.h"
#include "tessim/testing.h"
#include "vantor/divore2/db.h"
#include "vantor/tessim/assembly/assembly.h"
#include "vantor/tessim/tessim.h"

namespace bench {

using namespace std::chrono;
using tessim::testing::Client;

inline constexpr int kRequestsPerClient = 200;
inline const std::string kPassword = "bench-admin";

// About `bytes` in the document dialect: numbered headers, paragraphs with marks and links,
// lists and a table per section.
inline std::string document(size_t bytes = 50 * 1024) {
  std::string d = ".nh\n";
  for (int s = 1; d.size() < bytes; ++s) {
    std::string n = std::to_string(s);
    d += "# Section " + n + "\n\nThe pump of stage " + n + " moves *water* from the well to the tank; its "
         "seal is checked **every week** and replaced after [the service plan](/doc/1/plan) says so.\n\n"
         "## Failures " + n + "\n\n- the seal leaks\n  - water reaches the motor\n- the bearing wears\n"
         "- the impeller clogs\n\n| Failure | Severity | Action |\n|---|---|---|\n"
         "| leak | 8 | replace the seal |\n| wear | 5 | grease the bearing |\n| clog | 3 | clean the filter |\n\n";
  }
  return d;
}

// Saves a record of these fields; its id. A benchmark without its data has nothing to say.
using Fields = std::initializer_list<std::pair<const char*, std::string>>;
inline std::string save(divore2::Db& d, Fields fields) {
  qarn::Graph g = qarn::Graph::New();
  for (auto& [name, value] : fields) g.Add(name).Add(value);
  if (!d.Add(g).ok()) std::abort();
  return g.Node("id").String();
}

// One item with a document of about 2 KB, `items` components and 4 events per component
// (each with an action, half of them done) on the item itself, saved through a connection of its own while the server
// runs, a thousand records a transaction; the item's id.
inline std::string product(const std::string& database, int items) {
  auto db = divore2::Open(database);
  if (!db.ok()) std::abort();
  divore2::Db& d = *db.value;
  auto add = [&](Fields fields) { return save(d, fields); };
  std::string top = add({{"x1", "Pump station"}, {"y", "m"}, {"doc", document(2 * 1024)}});
  for (int from = 0; from < items; from += 250) {
    auto saved = d.Together([&] {
      for (int i = from; i < std::min(items, from + 250); ++i) {
        std::string n = std::to_string(i);
        std::string part = add({{"x1", "part " + n}, {"y", "m"}});
        add({{"y", "∋"}, {"in", top}, {"out", part}});
        for (int e = 0; e < 4; ++e) {
          std::string ev = add({{"x1", "part " + n + " failure " + std::to_string(e)}, {"y", "e"},
                                {"severity", std::to_string((i + e) % 10 + 1)},
                                {"prob", std::to_string((i + e) % 7 + 1)},
                                {"detection", std::to_string(i % 5 + 1)}});
          add({{"y", "["}, {"in", top}, {"out", ev}});
          std::string act = add({{"x1", "part " + n + " action " + std::to_string(e)}, {"y", "a"},
                                 {"prob", std::to_string(e % 3 + 1)}, {"tags", e % 2 ? "done" : "open"}});
          add({{"y", "*"}, {"in", ev}, {"out", act}});
        }
      }
      return divore2::Status{};
    });
    if (!saved.ok()) std::abort();
  }
  if (!d.Close().ok()) std::abort();
  return top;
}

// A failure analysis of `items` items, as the worksheet benchmark builds it: a component tree
// with four components per item, filled level by level; each item an instance of one of 20
// types (each an instance of a type of its own), every item and type with 2 events (the
// second also an effect of the first), each with 2 actions; the item's first event and action
// implement their type's; risk inputs on every event and action, half the actions done. Saved
// through a connection of its own, a thousand items a transaction; the top item's id.
inline std::string analysis(const std::string& database, int items) {
  auto db = divore2::Open(database);
  if (!db.ok()) std::abort();
  divore2::Db& d = *db.value;
  auto add = [&](Fields fields) { return save(d, fields); };
  auto link = [&](const std::string& in, const char* y, const std::string& out) {
    add({{"y", y}, {"in", in}, {"out", out}, {"u", "admin"}});
  };
  struct Made {
    std::string node;
    std::vector<std::string> events, actions;
  };
  auto element = [&](const std::string& title, int n) {
    Made m;
    m.node = add({{"x1", title}, {"y", "m"}, {"u", "admin"}});
    for (int e = 0; e < 2; ++e) {
      std::string ev = add({{"x1", title + " failure " + std::to_string(e)}, {"y", "e"},
                            {"severity", std::to_string((n + e) % 10 + 1)},
                            {"prob", std::to_string((n + e) % 7 + 1)},
                            {"detection", std::to_string(n % 5 + 1)}});
      link(m.node, "[", ev);
      if (e == 1) link(m.events[0], "→", ev);
      m.events.push_back(ev);
      for (int a = 0; a < 2; ++a) {
        std::string act = add({{"x1", title + " action " + std::to_string(e) + "." + std::to_string(a)},
                               {"y", "a"}, {"prob", std::to_string((n + a) % 3 + 1)},
                               {"tags", (n + a) % 2 ? "done" : "open"}});
        link(ev, "*", act);
        m.actions.push_back(act);
      }
    }
    return m;
  };
  std::vector<Made> types;
  std::vector<std::string> level;
  std::string top;
  auto saved = d.Together([&] {
    for (int t = 0; t < 20; ++t) {
      Made type = element("type " + std::to_string(t), t);
      Made generic = element("generic type " + std::to_string(t), t + 1);
      link(generic.node, "⊃", type.node);
      types.push_back(std::move(type));
    }
    return divore2::Status{};
  });
  if (!saved.ok()) std::abort();
  for (int from = 0; from < items; from += 1000) {
    saved = d.Together([&] {
      for (int i = from; i < std::min(items, from + 1000); ++i) {
        const Made& type = types[static_cast<size_t>(i % 20)];
        Made m = element("part " + std::to_string(i), i);
        link(type.node, "⊃", m.node);
        link(type.events[0], "⊃", m.events[0]);
        link(type.actions[0], "⊃", m.actions[0]);
        if (i == 0) {
          top = m.node;
          link("1", "∋", top);
        } else {
          link(level[static_cast<size_t>((i - 1) / 4)], "∋", m.node);
        }
        level.push_back(m.node);
      }
      return divore2::Status{};
    });
    if (!saved.ok()) std::abort();
  }
  if (!d.Close().ok()) std::abort();
  return top;
}

struct Connection {
  std::unique_ptr<Client> client;
  std::string headers;
};

// The folders qdserver expects below home and an empty store in them (the admin's password
// kPassword); the store's file.
inline std::string storeIn(const std::string& home) {
  vantor::tessim::Paths paths = vantor::tessim::PathsBelow(home);
  std::filesystem::create_directories(paths.app);
  divore2::CreateDb(paths.data, kPassword);
  return paths.data + "/empty.db";
}

// A keep-alive connection to the server on the port, of the admin logged in with a session of
// its own (the Cookie header of its requests in jar); none when the login fails.
inline std::unique_ptr<Client> login(uint16_t port, std::string* jar) {
  auto c = std::make_unique<Client>(port);
  auto in = c->Request("POST", "/", std::string(tessim::testing::kSameOrigin) + "Content-Type: application/x-www-form-urlencoded\r\n",
                       "User=admin&Password=" + kPassword + "&Login=Login");
  if (!in) return nullptr;
  *jar = in->cookieHeader();
  if (jar->find("userid=") == std::string::npos) return nullptr;
  return c;
}

// qdserver's server in a home of its own, with the document item in its store.
struct App {
  // analysisItems > 0: the store also holds a failure analysis of that many items
  // (analysis()), made before the server starts.
  explicit App(int analysisItems = 0) {
    vantor::tessim::Paths paths = vantor::tessim::PathsBelow(home);
    database = storeIn(home);
    {
      auto db = divore2::Open(database);
      if (!db.ok()) std::abort();
      qarn::Graph item = qarn::FromString("y i\nin 1\n_rel_y -");
      item.Set("x1", std::string("Pump manual"));
      item.Set("doc", document());
      if (!db.value->Add(item).ok()) std::abort();
      docPath = "/doc/" + item.Node("id").String();
      if (!db.value->Close().ok()) std::abort();
    }
    if (analysisItems > 0) analysisTop = analysis(database, analysisItems);
    vantor::assembly::Prepare(home);
    vantor::tessim::StartOptions o = vantor::assembly::Options();
    vantor::tessim::NewTessimResult made = vantor::tessim::NewTessim("127.0.0.1:18000", 18000, true, o.files, paths);
    if (!made.server) std::abort();
    server = made.server;
    o.address = made.address;
    o.paths = paths;
    o.database = database;
    o.embedded = true;
    o.timeout = 120;
    serving = std::make_unique<Serving<tessim::Server>>(
        server, [o](tessim::Server& s) { (void)vantor::tessim::StartTessim(s, o); });
  }

  // A keep-alive connection of a user logged in with a session of its own.
  std::unique_ptr<Client> loggedIn(std::string* jar) { return login(server->Port(), jar); }

  // The path of an item page of a product with `items` components (see product()).
  std::string itemPage(int items, const std::string& page) {
    std::lock_guard lock(mu);
    auto& top = products[items];
    if (top.empty()) top = product(database, items);
    return "/item/" + top + "/" + page;
  }

  // Users logged in as loggedIn() does, or none when a login fails.
  std::vector<Connection> users(int n) {
    std::vector<Connection> out;
    for (int i = 0; i < n; ++i) {
      Connection u;
      u.client = loggedIn(&u.headers);
      if (!u.client) return {};
      out.push_back(std::move(u));
    }
    return out;
  }

  TempDir dir{"app-bench"};
  std::string home = dir.path, database, docPath;
  std::mutex mu;
  std::map<int, std::string> products;
  std::string analysisTop;
  std::shared_ptr<tessim::Server> server;
  // Last: it stops serving before the rest goes.
  std::unique_ptr<Serving<tessim::Server>> serving;
};

inline App& app() {
  static App a;
  return a;
}

// A server of its own over a failure analysis of `items` items; its top item's page path
// ("" the item page itself).
inline App& analysisApp(int items) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<App>> apps;
  std::lock_guard lock(mu);
  auto& a = apps[items];
  if (!a) a = std::make_unique<App>(items);
  return *a;
}

inline HttpServer& minimal() {
  static HttpServer m(HelloReply);
  return m;
}

// The minimal server answering as many bytes as a page: "/bytes/<n>" gives n bytes of
// text/html, so that a page is compared with a reply of its own size.
inline void SameBytesReply(tessim::HttpRequest& r, tessim::HttpResponse& w) {
  static const std::string bytes(8 << 20, 'x');
  size_t n = 0;
  std::string_view path = r.path;
  if (path.starts_with("/bytes/")) n = std::strtoul(path.data() + 7, nullptr, 10);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.body = bytes.substr(0, std::min(n, bytes.size()));
}

inline HttpServer& sameBytes() {
  static HttpServer m(SameBytesReply);
  return m;
}

// Every client sends `requests` requests for the path; the latencies in µs, and the wall
// time in seconds. A reply other than 200 with a body of at least minBytes stops
// that client (and shows as fewer requests).
struct Round {
  std::vector<double> latencies;
  double seconds = 0;
  size_t bytes = 0;
};
// A request with a wait long enough for the slowest pages under load.
inline std::optional<tessim::testing::Reply> get(Client& c, const std::string& path, const std::string& headers,
                                                 std::chrono::seconds wait = std::chrono::seconds(120)) {
  if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: bench\r\n" + headers + "\r\n")) return std::nullopt;
  return c.Read(wait);
}

inline Round round(std::vector<Connection>& conns, const std::string& path, size_t minBytes, int requests,
                   std::chrono::seconds wait = std::chrono::seconds(120)) {
  std::vector<std::vector<double>> per(conns.size());
  std::vector<size_t> bytes(conns.size());
  auto t0 = steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < conns.size(); ++c) {
    threads.emplace_back([&, c] {
      auto& mine = per[c];
      mine.reserve(static_cast<size_t>(requests));
      for (int i = 0; i < requests; ++i) {
        auto s = steady_clock::now();
        auto r = get(*conns[c].client, path, conns[c].headers, wait);
        if (!r || r->status != 200 || r->body.size() < minBytes) return;
        mine.push_back(duration<double, std::micro>(steady_clock::now() - s).count());
        bytes[c] = r->body.size();
      }
    });
  }
  for (auto& t : threads) t.join();
  Round out;
  out.seconds = duration<double>(steady_clock::now() - t0).count();
  for (size_t c = 0; c < conns.size(); ++c) {
    out.latencies.insert(out.latencies.end(), per[c].begin(), per[c].end());
    out.bytes = std::max(out.bytes, bytes[c]);
  }
  return out;
}

inline void pages(benchmark::State& state, const std::string& path, size_t minBytes,
                  int requests = kRequestsPerClient, App* server = nullptr) {
  const int clients = static_cast<int>(state.range(0));
  App& served = server ? *server : app();
  std::vector<Connection> users = served.users(clients), plain;
  if (users.empty()) {
    state.SkipWithError("login failed");
    return;
  }
  for (int i = 0; i < clients; ++i) plain.push_back({std::make_unique<Client>(sameBytes().port()), ""});
  std::vector<double> latencies;
  double pageSeconds = 0, minimalSeconds = 0;
  size_t pageRequests = 0, minimalRequests = 0, bytes = 0;
  for (auto _ : state) {
    Round p = round(users, path, minBytes, requests);
    state.PauseTiming();
    Round m = round(plain, "/bytes/" + std::to_string(p.bytes), 1, requests);
    state.ResumeTiming();
    pageSeconds += p.seconds;
    pageRequests += p.latencies.size();
    latencies.insert(latencies.end(), p.latencies.begin(), p.latencies.end());
    bytes = p.bytes;
    minimalSeconds += m.seconds;
    minimalRequests += m.latencies.size();
  }
  if (pageRequests < static_cast<size_t>(clients * requests) * state.iterations()) {
    state.SkipWithError("a page request failed");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))]; };
  double rate = static_cast<double>(pageRequests) / pageSeconds;
  double minimalRate = static_cast<double>(minimalRequests) / minimalSeconds;
  state.counters["req/s"] = rate;
  state.counters["mean_ms"] = pageSeconds * clients / static_cast<double>(pageRequests) * 1e3;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["minimal_req/s"] = minimalRate;
  state.counters["ratio"] = rate / minimalRate;
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

}  // namespace bench
