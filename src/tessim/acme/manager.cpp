/*
 * Keeps certificates for a set of host names. Manage normalises and checks the names, then loads
 * each stored chain and key or orders a new one through the ACME client. It fills the shared
 * CertificateStore and starts one renewal thread. Orders run one at a time under obtainMu. The
 * client publishes HTTP-01 answers into the challenges map, and answer serves them, either from a
 * port-80 server the order starts itself or through HandleChallenge from the caller's server.
 * Files go to a per-authority folder readable by the owner only, and renewal times and failure
 * counts sit in maps guarded by mu.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "qarn/logging.h"
#include "tessim/acme/acme.h"
#include "tessim/acme/internal/client.h"
#include "tessim/acme/internal/listen.h"
#include "tessim/tls.h"

namespace tessim::acme {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// Allows labels of 1 to 63 lowercase letters, digits and hyphens, not starting or ending with a
// hyphen, and at most 253 characters in all. An empty label fails, so "a..b", ".a" and the
// trailing-dot form "ca.test." are refused.
bool isDnsName(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  size_t start = 0;
  while (start <= n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string_view::npos) dot = n.size();
    std::string_view label = n.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

// The directory URL's host and port as a folder name.
std::string authorityFolder(std::string_view url) {
  if (size_t p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  std::string_view authority = url.substr(0, url.find('/'));
  std::string out;
  for (char c : authority) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out.push_back(plain ? c : '_');
  }
  // An authority ending in ']' is an IPv6 literal without a port, so it also gets "_443".
  if (authority.find(':') == std::string_view::npos || authority.ends_with("]")) out += "_443";
  // The prefix stops the name from starting with a dot, so it can never be "." or "..".
  return out.empty() || out.front() == '.' ? "_" + out : out;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written whole or not at all, readable by the owner only.
std::optional<qarn::Error> writePrivate(const fs::path& path, std::string_view bytes) {
  // The temporary file sits beside the target, so rename replaces the target in one step on the
  // same file system. A reader sees either the old file or the whole new one.
  std::string tmp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return qarn::Error{"cannot write " + path.string() + ": " + std::strerror(errno)};
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t off = 0; ok && off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  // The bytes reach the disk before the name points at them.
  ok = ok && ::fsync(fd) == 0;
  int saved = errno;
  // close runs even after a failed write, so the descriptor is always released, but it counts only
  // when everything before it succeeded.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return std::nullopt;
  saved = saved ? saved : errno;
  ::unlink(tmp.c_str());
  return qarn::Error{"cannot write " + path.string() + ": " + std::strerror(saved)};
}

std::optional<qarn::Error> makePrivateFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return qarn::Error{"cannot make " + dir.string() + ": " + ec.message()};
  // Also narrows a folder that already existed with wider permissions.
  if (::chmod(dir.c_str(), 0700) != 0) return qarn::Error{"cannot protect " + dir.string() + ": " + std::strerror(errno)};
  return std::nullopt;
}

// Due once two thirds of the lifetime have passed: a 90-day certificate is renewed 30 days before
// NotAfter, and a 6-day one 2 days before.
Clock::time_point renewalTime(const Certificate& c) { return c.NotAfter() - (c.NotAfter() - c.NotBefore()) / 3; }

std::string dateText(Clock::time_point t) {
  time_t s = Clock::to_time_t(t);
  struct tm tm;
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

}  // namespace

struct Manager::Impl {
  explicit Impl(Settings s)
      : settings(std::move(s)), folder(fs::path(settings.storage) / authorityFolder(settings.directory)),
        fetcher(settings.caBundle) {}

  std::optional<qarn::Error> obtain(const std::string& name);
  std::optional<qarn::Error> obtainOnce(const std::string& name);
  std::optional<qarn::Error> load(const std::string& name, bool* isDue);
  void retryLater(const std::string& name, const qarn::Error& err);  // mu held
  bool answer(const HttpRequest& request, HttpResponse& response);
  qarn::Result<const internal::Key*> accountKey();
  void renewals();

  Settings settings;
  fs::path folder;
  internal::Fetcher fetcher;
  std::shared_ptr<CertificateStore> store = std::make_shared<CertificateStore>();

  // Because it is held for a whole order, two renewals never run at once.
  std::mutex obtainMu;  // one order at a time; guards account
  std::optional<internal::Key> account;

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> due;  // the managed names and when to renew them
  // Consecutive failed renewals per name, which set retryLater's back-off; a successful order
  // erases the entry.
  std::map<std::string, int> failures;
  std::map<std::string, std::string> challenges;  // token -> key authorisation
  // Also given to each Client as its cancel flag, so the destructor cuts short an order in
  // progress.
  std::atomic<bool> stopping{false};
  std::thread renewer;
};

// Uses the cached key if there is one, else reads account.key. Only when that file cannot be
// opened does it make a new key, which is written before it is cached, so later orders and runs
// keep one account. A file that opens but holds no P-256 key is an error.
qarn::Result<const internal::Key*> Manager::Impl::accountKey() {
  if (account) return &*account;
  fs::path path = folder / "account.key";
  if (auto pem = readFile(path)) {
    auto k = internal::Key::FromPem(*pem);
    if (!k.ok()) return qarn::Error{path.string() + ": " + k.errorText()};
    account = std::move(k.value);
    return &*account;
  }
  auto k = internal::Key::Generate();
  if (!k.ok()) return *k.error;
  if (auto err = writePrivate(path, k.value.Pem())) return *err;
  account = std::move(k.value);
  return &*account;
}

// A failure of any kind (a reply of an unexpected shape among them) is this order's; the
// renewal task and the start-up go on.
std::optional<qarn::Error> Manager::Impl::obtain(const std::string& name) {
  try {
    return obtainOnce(name);
  } catch (const std::exception& e) {
    return qarn::Error{"obtaining a certificate for " + name + ": " + e.what()};
  }
}

std::optional<qarn::Error> Manager::Impl::obtainOnce(const std::string& name) {
  // Held for the whole order, which also covers accountKey's use of account.
  std::lock_guard lock(obtainMu);
  auto acct = accountKey();
  if (!acct.ok()) return *acct.error;
  auto key = internal::Key::Generate();
  if (!key.ok()) return *key.error;
  // The port-80 server answers the challenges while it runs; before it does (the first
  // certificates come before HTTPS listens) a server of this order's own answers them.
  struct Answerer {
    std::unique_ptr<HttpServer> server;
    std::thread thread;
    // Runs on every return below, shutting the order's own server and joining its thread after the
    // order ends.
    ~Answerer() {
      if (!server) return;
      server->Shutdown();
      thread.join();
    }
  } answerer;
  // When the port cannot be taken, no server is made here, and the answers rely on another server
  // calling HandleChallenge.
  if (auto fd = internal::ListenAll(settings.httpPort); fd.ok()) {
    ServerOptions o;
    o.threads = 1;
    o.headerTimeout = o.readTimeout = o.writeTimeout = o.idleTimeout = std::chrono::seconds(5);
    answerer.server = std::make_unique<HttpServer>(
        [this](HttpRequest& r, HttpResponse& w) {
          if (!answer(r, w)) w.Error(404, "404 page not found");
        },
        o);
    auto err = answerer.server->ListenOn(fd.value);
    ::close(fd.value);
    if (err) return err;
    answerer.thread = std::thread([s = answerer.server.get()] { s->Serve(); });
  }
  internal::Client client(settings.directory, fetcher, *acct.value, settings.email, &stopping);
  // The callback runs while answer may be reading the map on server threads, hence mu; an empty
  // answer withdraws the token.
  auto chain = client.Obtain({name}, key.value, [this](const std::string& token, const std::string& answer) {
    std::lock_guard l(mu);
    if (answer.empty()) {
      challenges.erase(token);
    } else {
      challenges[token] = answer;
    }
  });
  if (!chain.ok()) return qarn::Error{"obtaining a certificate for " + name + ": " + chain.errorText()};
  std::string keyPem = key.value.Pem();
  auto cert = Certificate::FromPem(chain.value, keyPem);
  if (!cert.ok()) return qarn::Error{"the certificate for " + name + " is unusable: " + cert.errorText()};
  const auto& names = cert.value->Names();
  // A chain that does not name the requested host is rejected before anything is written, so files
  // and store keep the previous certificate.
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    return qarn::Error{"the certificate for " + name + " does not name it"};
  }
  // The key first: a chain on disk always has its key.
  if (auto err = writePrivate(folder / (name + ".key"), keyPem)) return err;
  if (auto err = writePrivate(folder / (name + ".crt"), chain.value)) return err;
  store->Put(name, cert.value);
  {
    std::lock_guard l(mu);
    due[name] = renewalTime(*cert.value);
    failures.erase(name);
  }
  QLOG("certificate obtained for", name, "valid until", dateText(cert.value->NotAfter()));
  return std::nullopt;
}

// A stored certificate that names the name and is still valid; *isDue tells whether its
// renewal time has come.
std::optional<qarn::Error> Manager::Impl::load(const std::string& name, bool* isDue) {
  auto chain = readFile(folder / (name + ".crt"));
  auto key = readFile(folder / (name + ".key"));
  // These texts are only reasons: Manage orders a new certificate whatever the failure.
  if (!chain || !key) return qarn::Error{"not stored"};
  auto cert = Certificate::FromPem(*chain, *key);
  if (!cert.ok()) return *cert.error;
  const auto& names = cert.value->Names();
  if (std::find(names.begin(), names.end(), name) == names.end()) return qarn::Error{"names other hosts"};
  if (Clock::now() >= cert.value->NotAfter()) return qarn::Error{"expired"};
  store->Put(name, cert.value);
  std::lock_guard l(mu);
  // Due uses the same renewalTime, so a certificate past two thirds of its life still loads and
  // serves but has isDue set.
  due[name] = renewalTime(*cert.value);
  *isDue = Clock::now() >= due[name];
  return std::nullopt;
}

// n = 1 waits 60 s, 2 waits 120 s and 3 waits 240 s. From n = 7 on, 60 << 6 = 3840 s is capped at
// one hour. Capping the shift at 6 keeps the value from growing without end.
void Manager::Impl::retryLater(const std::string& name, const qarn::Error& err) {
  int n = ++failures[name];
  auto wait = std::min<std::chrono::seconds>(std::chrono::hours(1), std::chrono::seconds(60 << std::min(n - 1, 6)));
  due[name] = Clock::now() + wait;
  QLOG("renewal failed:", err.text);
}

void Manager::Impl::renewals() {
  std::unique_lock lock(mu);
  while (!stopping) {
    auto next = Clock::now() + std::chrono::hours(1);  // also notices a changed clock
    // Wakes at the earliest due time, but no later than one hour from now.
    for (auto& [name, at] : due) next = std::min(next, at);
    // With the predicate, a notify sent before the wait cannot go unseen.
    cv.wait_until(lock, next, [&] { return stopping.load(); });
    if (stopping) break;
    // The due names are gathered first because obtain changes due while the loop would be walking
    // it.
    std::vector<std::string> now;
    for (auto& [name, at] : due) {
      if (at <= Clock::now()) now.push_back(name);
    }
    for (const std::string& name : now) {
      // mu is released during the order because obtainOnce and the publish callback lock it, and
      // answer needs it to serve challenges meanwhile.
      lock.unlock();
      auto err = obtain(name);
      lock.lock();
      // On success obtainOnce has already set the next due time; a failure while stopping is not
      // rescheduled.
      if (err && !stopping) retryLater(name, *err);
    }
  }
}

Manager::Manager(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Manager::~Manager() {
  {
    // Because stopping is set under mu, the renewal thread is either before its predicate check or
    // inside the wait, so it cannot miss the notify.
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->renewer.joinable()) impl_->renewer.join();
}

const Settings& Manager::settings() const { return impl_->settings; }
std::shared_ptr<CertificateStore> Manager::Certificates() const { return impl_->store; }

std::optional<qarn::Error> Manager::Manage(const std::vector<std::string>& given) {
  std::vector<std::string> names;
  for (const std::string& g : given) {
    std::string n = HostKey(g);
    // The check applies to the name as HostKey returns it; the error quotes the given text through
    // LogValue.
    if (!isDnsName(n)) return qarn::Error{"not a DNS name: " + qarn::logging::LogValue(g)};
    names.push_back(n);
  }
  if (names.empty()) return qarn::Error{"no host names to serve"};
  fs::path root = impl_->settings.storage.empty() ? fs::path(".") : fs::path(impl_->settings.storage);
  if (auto err = makePrivateFolder(root)) return err;
  if (auto err = makePrivateFolder(impl_->folder)) return err;
  for (const std::string& n : names) {
    bool isDue = false;
    // A missing, unreadable, foreign or expired stored certificate has to be replaced now, and
    // failing to replace it stops Manage.
    if (auto why = impl_->load(n, &isDue)) {
      if (auto err = impl_->obtain(n)) return err;
    } else if (isDue) {
      // The stored certificate serves while the authority cannot give a new one.
      if (auto err = impl_->obtain(n)) {
        std::lock_guard l(impl_->mu);
        impl_->retryLater(n, *err);
      }
    }
  }
  // When the store gives nothing for the empty name, the first name's certificate becomes the
  // default.
  if (!impl_->store->Get("")) impl_->store->SetDefault(names[0]);
  std::lock_guard l(impl_->mu);
  // The thread starts only once; later calls just wake it so that it recomputes its wake-up from
  // the new due times.
  if (!impl_->renewer.joinable()) impl_->renewer = std::thread([this] { impl_->renewals(); });
  impl_->cv.notify_all();
  return std::nullopt;
}

// Orders every managed name regardless of its due time, on the calling thread, and stops at the
// first failure without scheduling a retry.
std::optional<qarn::Error> Manager::RenewNow() {
  std::vector<std::string> names;
  {
    std::lock_guard l(impl_->mu);
    for (auto& [name, at] : impl_->due) names.push_back(name);
  }
  for (const std::string& n : names) {
    if (auto err = impl_->obtain(n)) return err;
  }
  return std::nullopt;
}

bool Manager::HandleChallenge(const HttpRequest& request, HttpResponse& response) {
  return impl_->answer(request, response);
}

bool Manager::Impl::answer(const HttpRequest& request, HttpResponse& response) {
  // Paths outside the prefix and unknown tokens return false, leaving the request to the caller's
  // server.
  if (!request.path.starts_with(kChallengePrefix)) return false;
  // For "/.well-known/acme-challenge/abc" the token is "abc".
  std::string token = request.path.substr(kChallengePrefix.size());
  std::lock_guard l(mu);
  auto it = challenges.find(token);
  if (it == challenges.end()) return false;
  response.SetHeader("Content-Type", "text/plain");
  response.body = it->second;
  return true;
}

}  // namespace tessim::acme
