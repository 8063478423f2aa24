// The memory of qdserver itself under a burst of heavy pages: the program of this tree runs as
// a child over a failure analysis of 1,000 or 10,000 items (app_server.h, analysis()), and
// 16 clients, each logged in with a session of its own, ask at once for the top item's
// worksheet, dashboard and fault tree (in turn). The child's /proc files are sampled during
// the burst and until its memory has settled afterwards. The clients read each body and drop
// it, so that this process stays small beside the server it measures.
//
// Counters (MB): private (Private_Clean + Private_Dirty: what the process alone holds,
// the store's pages it maps among them), anon (anonymous: the heap), rss, and mapped (the
// address space of the maps of the store's file), each before the burst, at its peak and
// settled; settle_ms is how long after the burst the private memory took to settle, page_s the
// burst's wall time and server_cpu_s the CPU time (user and system) the server spent in it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_server.h"
#include "main.h"
#include "testing/wait.h"
#include "vantor/tessim/testing_program.h"

namespace {

using namespace std::chrono;

struct Memory {
  double privateMB = 0, anonMB = 0, rssMB = 0, mappedMB = 0;
};

// The process's memory from /proc/<pid>/smaps_rollup, and the size of its maps of `file`.
Memory memoryOf(pid_t pid, const std::string& file) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Memory m;
  std::ifstream rollup(proc + "/smaps_rollup");
  std::string key, unit;
  double kb = 0;
  while (rollup >> key) {
    if (key.back() != ':') continue;
    rollup >> kb >> unit;
    if (key == "Rss:") m.rssMB = kb / 1024;
    if (key == "Anonymous:") m.anonMB = kb / 1024;
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.privateMB += kb / 1024;
  }
  std::ifstream maps(proc + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (!line.ends_with(file)) continue;
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) m.mappedMB += static_cast<double>(to - from) / (1 << 20);
  }
  return m;
}

// The CPU time the process has used, user and system, in seconds.
double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command's name, which may hold blanks: utime and stime are the
  // 12th and 13th of them.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 0; i < 13 && rest >> field; ++i)
    if (i >= 11) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One GET on a connection of its own; the status and the body's size (0 status: no whole
// reply within the wait). The body is read and dropped, by its length or in chunks.
struct Fetched {
  int status = 0;
  size_t bytes = 0;
};
class Fetch {
 public:
  Fetch(uint16_t port, steady_clock::time_point deadline) : deadline_(deadline) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Fetch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  Fetched get(const std::string& path, const std::string& headers) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n" + headers + "\r\n";
    if (fd_ < 0 || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {};
    std::string head = in_.substr(0, end + 2);
    in_.erase(0, end + 4);
    if (head.size() < 12) return {};
    Fetched out;
    const int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = in_.find("\r\n")) == std::string::npos)
          if (!fill()) return {};
        const size_t size = std::strtoul(in_.c_str(), nullptr, 16);
        in_.erase(0, eol + 2);
        if (size == 0) break;
        if (!skip(size + 2)) return {};
        out.bytes += size;
      }
    } else {
      size_t at = lower.find("\r\ncontent-length:");
      size_t size = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      if (!skip(size)) return {};
      out.bytes = size;
    }
    out.status = status;
    return out;
  }

 private:
  bool fill() {
    const auto ms = duration_cast<milliseconds>(deadline_ - steady_clock::now()).count();
    if (ms <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool skip(size_t n) {
    while (n > 0) {
      if (in_.empty() && !fill()) return false;
      const size_t k = std::min(n, in_.size());
      in_.erase(0, k);
      n -= k;
    }
    return true;
  }

  int fd_ = -1;
  std::string in_;
  steady_clock::time_point deadline_;
};

void BM_HeavyPagesMemory(benchmark::State& state) {
  constexpr int kClients = 16;
  const int items = static_cast<int>(state.range(0));
  bench::TempDir dir("server-memory");
  const std::string database = bench::storeIn(dir.path);
  const std::string top = bench::analysis(database, items);
  const uint16_t port = vantor::tessim::testing::freePort();
  vantor::tessim::testing::Program server(
      dir.path, {"-H", "127.0.0.1:" + std::to_string(port), "-embed", "-log=false", "-t", "1800", "-db", database});
  if (!server.serving(port)) {
    state.SkipWithError("qdserver did not start");
    return;
  }
  std::vector<std::string> sessions;
  for (int i = 0; i < kClients; ++i) {
    std::string jar;
    if (!bench::login(port, &jar)) {
      state.SkipWithError("login failed");
      return;
    }
    sessions.push_back(jar);
  }
  const std::vector<std::string> paths = {"/item/" + top + "/fa", "/item/" + top + "/dashboard", "/item/" + top + "/ft"};
  const pid_t pid = server.pid();
  const std::string file = std::filesystem::path(database).filename().string();
  Memory before, peak, settled;
  double pageSeconds = 0, settleMs = 0, cpuSeconds = 0;
  size_t smallest = 0;
  std::string failure;
  int failed = 0;
  for (auto _ : state) {
    // The item page once, so that the store is open and its readers are made.
    {
      Fetch warm(port, steady_clock::now() + seconds(120));
      if (warm.get("/item/" + top, sessions[0]).status != 200) {
        state.SkipWithError("the item page failed");
        break;
      }
    }
    before = peak = memoryOf(pid, file);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        const Memory m = memoryOf(pid, file);
        peak.privateMB = std::max(peak.privateMB, m.privateMB);
        peak.anonMB = std::max(peak.anonMB, m.anonMB);
        peak.rssMB = std::max(peak.rssMB, m.rssMB);
        peak.mappedMB = std::max(peak.mappedMB, m.mappedMB);
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    // Heavy pages wait for each other's memory: the last may come long after the first.
    const auto deadline = steady_clock::now() + seconds(1800);
    std::vector<Fetched> got(kClients);
    const auto t0 = steady_clock::now();
    const double cpu0 = cpuSecondsOf(pid);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        Fetch f(port, deadline);
        got[c] = f.get(paths[c % paths.size()], sessions[c]);
      });
    for (auto& t : clients) t.join();
    pageSeconds = duration<double>(steady_clock::now() - t0).count();
    cpuSeconds = cpuSecondsOf(pid) - cpu0;
    done = true;
    sampler.join();
    smallest = got[0].bytes;
    for (size_t c = 0; c < got.size(); ++c) {
      if (got[c].status == 200 && got[c].bytes >= 1000) {
        smallest = std::min(smallest, got[c].bytes);
      } else if (++failed == 1) {
        failure = paths[c % paths.size()] + ": status " + std::to_string(got[c].status) + ", " +
                  std::to_string(got[c].bytes) + " bytes";
      }
    }
    // Settled: back within 10% of before, or no new low for three seconds.
    const auto t1 = steady_clock::now();
    settled = memoryOf(pid, file);
    auto lowAt = t1;
    testing_wait::Until(
        [&] {
          const Memory m = memoryOf(pid, file);
          if (m.privateMB < settled.privateMB - 1) lowAt = steady_clock::now();
          if (m.privateMB < settled.privateMB) settled = m;
          return settled.privateMB <= before.privateMB * 1.1 || steady_clock::now() - lowAt > seconds(3);
        },
        seconds(60));
    settleMs = duration<double, std::milli>(lowAt - t1).count();
  }
  // The figures stand beside a page that failed (a render past its CPU cap answers with the
  // cap's text): the label names it.
  state.counters["failed_pages"] = failed;
  if (!failure.empty()) state.SetLabel(failure);
  state.counters["page_s"] = pageSeconds;
  state.counters["server_cpu_s"] = cpuSeconds;
  state.counters["smallest_page_MB"] = static_cast<double>(smallest) / (1 << 20);
  state.counters["before_private_MB"] = before.privateMB;
  state.counters["peak_private_MB"] = peak.privateMB;
  state.counters["settled_private_MB"] = settled.privateMB;
  state.counters["before_anon_MB"] = before.anonMB;
  state.counters["peak_anon_MB"] = peak.anonMB;
  state.counters["settled_anon_MB"] = settled.anonMB;
  state.counters["peak_rss_MB"] = peak.rssMB;
  state.counters["settled_rss_MB"] = settled.rssMB;
  state.counters["peak_mapped_MB"] = peak.mappedMB;
  state.counters["settle_ms"] = settleMs;
}
BENCHMARK(BM_HeavyPagesMemory)->ArgName("items")->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

QD_BENCH_MAIN(.log = bench::Log::kDropped)
