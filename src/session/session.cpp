/*
 * Builds sessions with random IDs and guards their changing state with a shared mutex. The ID,
 * creation time, constant attributes and timeout are fixed at construction and read without the
 * lock. The attributes and access time are read under a shared lock and written under an exclusive
 * one. WithRequestLock stores a mutex among the constant attributes, and RequestLock reads it
 * back.
 */
#include "session/session.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "qarn/logging.h"

namespace session {

namespace {

constexpr Duration kDefaultTimeout = std::chrono::minutes(30);
constexpr int kDefaultIDLength = 18;

Time steadyNow() { return std::chrono::steady_clock::now(); }

class sessionImpl : public Session {
 public:
  sessionImpl(std::string id, Time now, Duration timeout, AttrTable cattrs, AttrTable attrs,
              Clock clock)
      : IDF_(std::move(id)),
        CreatedF_(now),
        AccessedF_(now),
        CAttrsF_(std::move(cattrs)),
        AttrsF_(std::move(attrs)),
        TimeoutF_(timeout),
        clock_(std::move(clock)) {}

  const std::string& ID() const override { return IDF_; }
  // A session is new until Access() records a clock time later than its creation.
  bool New() const override {
    std::shared_lock lock(mux_);
    return CreatedF_ == AccessedF_;
  }
  // Constant attributes never change after construction, so this read takes no lock. A missing
  // name gives an empty std::any.
  std::any CAttr(std::string_view name) const override {
    auto it = CAttrsF_.find(name);
    return it == CAttrsF_.end() ? std::any() : it->second;
  }
  std::any Attr(std::string_view name) const override {
    std::shared_lock lock(mux_);
    auto it = AttrsF_.find(name);
    return it == AttrsF_.end() ? std::any() : it->second;
  }
  void SetAttr(std::string_view name, std::any value) override {
    std::unique_lock lock(mux_);
    // Setting an empty std::any removes the attribute instead of storing it.
    if (!value.has_value()) {
      auto it = AttrsF_.find(name);
      if (it != AttrsF_.end()) AttrsF_.erase(it);
      return;
    }
    AttrsF_.insert_or_assign(std::string(name), std::move(value));
  }
  AttrTable Attrs() const override {
    std::shared_lock lock(mux_);
    return AttrsF_;
  }
  Time Created() const override { return CreatedF_; }
  Time Accessed() const override {
    std::shared_lock lock(mux_);
    return AccessedF_;
  }
  Duration Timeout() const override { return TimeoutF_; }
  std::shared_mutex& Mutex() const override { return mux_; }
  void Access() override {
    // The clock is read before the lock is taken, so a slow clock never holds the lock.
    Time now = clock_();
    std::unique_lock lock(mux_);
    AccessedF_ = now;
  }

 private:
  const std::string IDF_;
  const Time CreatedF_;
  Time AccessedF_;
  const AttrTable CAttrsF_;
  AttrTable AttrsF_;
  const Duration TimeoutF_;
  const Clock clock_;
  mutable std::shared_mutex mux_;
};

}  // namespace

// Encodes length random bytes as base64 with the URL-safe alphabet. The buffer holds four
// characters per three bytes plus the terminator: 18 bytes take (18+2)/3*4+1 = 25, and the result
// is resized to the 24 characters written. An empty string signals a failed random source or a
// length of zero or less.
std::string genID(int length) {
  if (length <= 0) return {};
  std::vector<unsigned char> raw(static_cast<size_t>(length));
  if (RAND_bytes(raw.data(), length) != 1) return {};
  std::string out((raw.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(), length);
  out.resize(static_cast<size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

SessionPtr NewSessionOptions(const SessOptions& o) {
  std::string id = genID(o.IDLength > 0 ? o.IDLength : kDefaultIDLength);
  if (id.empty()) {
    QLOG("session: the secure random source failed; no session made");
    return nullptr;
  }
  Clock clock = o.clock ? o.clock : Clock(steadyNow);
  Time now = clock();
  // A zero timeout becomes the 30-minute default, and a missing clock becomes the steady clock.
  Duration timeout = o.Timeout == Duration::zero() ? kDefaultTimeout : o.Timeout;
  return std::make_shared<sessionImpl>(std::move(id), now, timeout, o.CAttrs, o.Attrs,
                                       std::move(clock));
}

SessOptions WithRequestLock(SessOptions options) {
  // The mutex is stored among the constant attributes, so every later holder of the session reads
  // the same one.
  options.CAttrs.insert_or_assign(std::string(kRequestLock), std::make_shared<std::mutex>());
  return options;
}

std::shared_ptr<std::mutex> RequestLock(const Session& s) {
  std::any lock = s.CAttr(kRequestLock);
  // Gives nullptr when the attribute is absent or holds some other type.
  auto* p = std::any_cast<std::shared_ptr<std::mutex>>(&lock);
  return p ? *p : nullptr;
}

}  // namespace session
