/*
 * Keeps sessions in a hash table from id to session, guarded by a reader/writer lock. Get takes
 * the shared lock and marks the session accessed under the session's own lock. Add, Remove,
 * EvictIdlest and RemoveIf take the exclusive lock and log each change with a digest of the id. A
 * cleaner thread started by the constructor wakes every interval and removes sessions idle longer
 * than their time-out, judged by the store's clock, until Close sets the flag it waits on. The
 * destructor closes and joins that thread.
 */
#include <openssl/sha.h>

#include <condition_variable>
#include <thread>
#include <unordered_map>

#include "qarn/format.h"
#include "qarn/logging.h"
#include "session/session.h"

namespace session {

namespace {

// Ids are bearer secrets: the log shows a short digest that still tells sessions apart.
std::string logName(const std::string& id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The log shows "#" followed by the hex of the first 6 of the 32 SHA-256 bytes. The id itself
  // never reaches the log.
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  return "#" + qarn::Hex(std::string_view(reinterpret_cast<const char*>(digest), 6));
}

class inMemStore : public Store {
 public:
  // An empty Logger falls back to the process log, an empty clock to the steady clock, and a zero
  // interval to 10 seconds. `cleaner_` is the last member declared, so every field it reads is set
  // before the thread starts in the body.
  explicit inMemStore(const InMemStoreOptions& o)
      : logPrintln_(o.Logger ? o.Logger
                             : [](std::string_view line) { QLOG(line); }),
        clock_(o.clock ? o.clock : [] { return std::chrono::steady_clock::now(); }),
        interval_(o.SessCleanerInterval == Duration::zero() ? std::chrono::seconds(10)
                                                            : o.SessCleanerInterval) {
    cleaner_ = std::thread([this] { clean(); });
  }
  ~inMemStore() override {
    // Close must come before join. Otherwise the cleaner keeps waiting out intervals and join
    // never returns. Joining before the members go keeps the thread from touching a destroyed
    // store.
    Close();
    cleaner_.join();
  }

  SessionPtr Get(std::string_view id) override {
    // A shared lock lets many Gets run at once. Access changes only the session, under its own
    // lock, which keeps the store-then-session lock order.
    std::shared_lock lock(mux_);
    // The map is keyed by std::string, so the view is copied for the lookup.
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return nullptr;
    it->second->Access();
    return it->second;
  }
  void Add(const SessionPtr& s) override {
    if (!s) return;
    std::unique_lock lock(mux_);
    logPrintln_("Session added: " + logName(s->ID()));
    // A session with an id already present replaces the stored one.
    sessions_.insert_or_assign(s->ID(), s);
  }
  void Remove(const SessionPtr& s) override {
    if (!s) return;
    std::unique_lock lock(mux_);
    // The line is logged whether or not the id is present. Erasing an absent id changes nothing,
    // so a second Remove leaves the table as it was.
    logPrintln_("Session removed: " + logName(s->ID()));
    sessions_.erase(s->ID());
  }
  int64_t Len() const override {
    std::shared_lock lock(mux_);
    return static_cast<int64_t>(sessions_.size());
  }
  bool EvictIdlest(const std::function<bool(const Session&)>& evictable) override {
    std::unique_lock lock(mux_);
    auto idlest = sessions_.end();
    Time oldest = Time::max();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      Time accessed = it->second->Accessed();
      // The predicate is asked only about a session older than the best found so far. The strict
      // `<` keeps the first of equally idle sessions in the table's iteration order.
      if (accessed < oldest && evictable(*it->second)) {
        oldest = accessed;
        idlest = it;
      }
    }
    if (idlest == sessions_.end()) return false;
    // Logged before the erase, because `idlest->first` is gone after it.
    logPrintln_("Session evicted: " + logName(idlest->first));
    sessions_.erase(idlest);
    return true;
  }
  int64_t RemoveIf(const std::function<bool(const Session&)>& ended) override {
    std::unique_lock lock(mux_);
    return erase(ended, "Session removed: ");
  }
  void Close() override {
    // The flag is set under `closeMu_`. The cleaner tests it under the same mutex, so it cannot
    // miss a Close between its check and its wait. Calling Close again only sets the flag again.
    std::lock_guard lock(closeMu_);
    closed_ = true;
    closeTicker_.notify_all();
  }

 private:
  // Strictly greater: a session idle exactly its time-out is kept.
  static bool expired(const Session& s, Time now) { return now - s.Accessed() > s.Timeout(); }

  void clean() {
    std::unique_lock wait(closeMu_);
    // wait_for returns true as soon as `closed_` is set, which ends the loop. A false return means
    // a full interval passed, so a sweep runs. The mutex is released during the sweep so Close
    // does not wait for it.
    while (!closeTicker_.wait_for(wait, interval_, [this] { return closed_; })) {
      wait.unlock();
      sweep(clock_());
      wait.lock();
    }
  }

  void sweep(Time now) {
    {
      // A first pass under the shared lock. A sweep that finds nothing expired never blocks Gets
      // with the exclusive lock.
      std::shared_lock lock(mux_);
      bool any = false;
      for (auto& [id, s] : sessions_) {
        if (expired(*s, now)) {
          any = true;
          break;
        }
      }
      if (!any) return;
    }
    std::unique_lock lock(mux_);
    // Sessions may change between the two locks, so erase tests each one again with the same
    // `now`.
    erase([now](const Session& s) { return expired(s, now); }, "Session timed out: ");
  }

  // Under the store's lock.
  int64_t erase(const std::function<bool(const Session&)>& which, std::string_view logLine) {
    int64_t erased = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (which(*it->second)) {
        logPrintln_(std::string(logLine) + logName(it->first));
        // erase returns the next iterator, so the loop goes on without using an invalidated one.
        it = sessions_.erase(it);
        ++erased;
      } else {
        ++it;
      }
    }
    return erased;
  }

  std::unordered_map<std::string, SessionPtr> sessions_;
  mutable std::shared_mutex mux_;
  const std::function<void(std::string_view)> logPrintln_;
  const Clock clock_;
  const Duration interval_;
  std::mutex closeMu_;
  std::condition_variable closeTicker_;
  // Guarded by `closeMu_` and read by the cleaner in its wait predicate.
  bool closed_ = false;
  std::thread cleaner_;
};

}  // namespace

std::shared_ptr<Store> NewInMemStoreOptions(const InMemStoreOptions& options) {
  return std::make_shared<inMemStore>(options);
}

}  // namespace session
