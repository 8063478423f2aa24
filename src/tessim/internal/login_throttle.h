// Failed logins, counted per pair of source address and user name, and per source address.
//
// A pair that has failed kFreeFailures times in a row must wait before its next attempt: 1 s,
// twice as long after each further failure, up to kMaxWait; a success forgets the pair. So a
// stranger guessing one name, or many, never locks out the other users behind the same
// address (a proxy, a NAT). Against guessing many names at once, an address may also fail
// kSourceFailures times before all its logins wait; those failures leak away at one per
// kSourceLeak, whatever succeeds meanwhile, which holds such an address to that rate.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessim::internal {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr int kSourceFailures = 100;
  static constexpr std::chrono::seconds kSourceLeak{36};  // a hundred an hour
  static constexpr size_t kMaxEntries = 10000;            // of each table

  explicit LoginThrottle(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Seconds the source must still wait before it tries the user; 0 when it may try.
  int64_t Wait(std::string_view source, std::string_view user) {
    std::lock_guard lock(mu_);
    Clock::time_point now = now_();
    Clock::duration left = Clock::duration::zero();
    if (auto p = pairs_.find(pairKey(source, user)); p != pairs_.end()) left = p->second.until - now;
    if (auto s = sources_.find(std::string(source)); s != sources_.end()) {
      left = std::max(left, s->second - now - (kSourceFailures - 1) * kSourceLeak);
    }
    if (left <= Clock::duration::zero()) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::seconds(1) -
                                                            std::chrono::nanoseconds(1))
        .count();
  }

  void Failed(std::string_view source, std::string_view user) {
    std::lock_guard lock(mu_);
    Clock::time_point now = now_();
    prune(now);
    Pair& p = pairs_[pairKey(source, user)];
    ++p.failures;
    if (p.failures >= kFreeFailures) {
      int shift = std::min(p.failures - kFreeFailures, 6);
      p.until = now + std::min<Clock::duration>(std::chrono::seconds(1) * (1 << shift), kMaxWait);
    }
    Clock::time_point& full = sources_[std::string(source)];
    full = std::max(full, now) + kSourceLeak;
  }

  void Succeeded(std::string_view source, std::string_view user) {
    std::lock_guard lock(mu_);
    pairs_.erase(pairKey(source, user));
  }

 private:
  struct Pair {
    int failures = 0;
    Clock::time_point until{};
  };

  // Names that differ only in case are one name here: some user sources match them alike.
  static std::string pairKey(std::string_view source, std::string_view user) {
    std::string key(source);
    key += '\n';
    for (char c : user) key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return key;
  }

  // Bounded tables: entries that no longer hold anyone back go first.
  void prune(Clock::time_point now) {
    if (pairs_.size() >= kMaxEntries) {
      std::erase_if(pairs_, [&](const auto& e) { return e.second.until + kMaxWait < now; });
      if (pairs_.size() >= kMaxEntries) pairs_.clear();
    }
    if (sources_.size() >= kMaxEntries) {
      std::erase_if(sources_, [&](const auto& e) { return e.second < now; });
      if (sources_.size() >= kMaxEntries) sources_.clear();
    }
  }

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Pair> pairs_;
  // Per source: the time at which all its failures will have leaked away.
  std::unordered_map<std::string, Clock::time_point> sources_;
};

}  // namespace tessim::internal
