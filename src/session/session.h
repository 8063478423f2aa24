// HTTP sessions kept in memory: sessions with attributes, a store with an idle-time cleaner,
// and a manager that finds sessions by their cookie and sets or clears it.
//
// A session id is IDLength (18) random bytes from the system's secure source in URL-safe
// Base64 with "=" padding: 18 bytes give 24 characters and no padding.
//
// Thread safety: the store guards its table with a reader/writer lock and each session its
// access time and attributes with its own. Lock order is store, then session; nothing takes
// a store lock while it holds a session lock. Attribute values are shared, not copied: what
// guards a value is the caller's concern. Work that spans a whole request must not hold the
// session's own lock (the store and its cleaner take it); it uses the request lock kept among
// the session's constant attributes (RequestLock).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "session/cookie.h"

namespace session {

// A steady clock: a change of the wall clock neither ends sessions nor keeps them alive.
using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
// The time source; tests inject their own.
using Clock = std::function<Time()>;
using AttrTable = std::map<std::string, std::any, std::less<>>;

class Session {
 public:
  virtual ~Session() = default;
  virtual const std::string& ID() const = 0;
  // True until the session is accessed for the first time after it was made.
  virtual bool New() const = 0;
  // A constant attribute; empty when absent.
  virtual std::any CAttr(std::string_view name) const = 0;
  virtual std::any Attr(std::string_view name) const = 0;
  // An empty value deletes the attribute.
  virtual void SetAttr(std::string_view name, std::any value) = 0;
  // A copy of the table; the values are shared.
  virtual AttrTable Attrs() const = 0;
  virtual Time Created() const = 0;
  virtual Time Accessed() const = 0;
  virtual Duration Timeout() const = 0;
  // The session's own lock over its access time and attributes.
  virtual std::shared_mutex& Mutex() const = 0;
  virtual void Access() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

class Store {
 public:
  virtual ~Store() = default;
  // The session of that id, marked accessed; null when there is none.
  virtual SessionPtr Get(std::string_view id) = 0;
  // Files the session under its id, replacing one of the same id.
  virtual void Add(const SessionPtr& s) = 0;
  virtual void Remove(const SessionPtr& s) = 0;
  virtual int64_t Len() const = 0;
  // Removes the session idle the longest among those `evictable` accepts (called under the
  // store's lock: it may read the session, not the store); false when there is none.
  virtual bool EvictIdlest(const std::function<bool(const Session&)>& evictable) = 0;
  // Removes every session `ended` accepts (called under the store's lock, as for
  // EvictIdlest); how many were removed.
  virtual int64_t RemoveIf(const std::function<bool(const Session&)>& ended) = 0;
  // Stops the cleaner; the sessions stay.
  virtual void Close() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The session named by the request's first session cookie; null when there is none.
  virtual SessionPtr Get(const CookieReader& request) = 0;
  // Sets the session cookie on the reply, then stores the session.
  virtual void Add(const SessionPtr& s, CookieWriter& reply) = 0;
  // Expires the session cookie on the reply, then removes the session from the store.
  virtual void Remove(const SessionPtr& s, CookieWriter& reply) = 0;
  virtual int64_t Len() const = 0;
  // The store's EvictIdlest; no cookie is written (the evicted visitor is not here).
  virtual bool EvictIdlest(const std::function<bool(const Session&)>& evictable) = 0;
  // The store's RemoveIf; no cookie is written.
  virtual int64_t RemoveIf(const std::function<bool(const Session&)>& ended) = 0;
  virtual void Close() = 0;
};

struct SessOptions {
  AttrTable CAttrs{};
  AttrTable Attrs{};
  Duration Timeout{};  // zero: 30 minutes
  int IDLength = 0;    // zero or less: 18 bytes
  Clock clock{};       // empty: the system clock
};

struct InMemStoreOptions {
  Duration SessCleanerInterval{};  // zero: 10 seconds
  // One line per call; empty: the process log.
  std::function<void(std::string_view line)> Logger{};
  Clock clock{};  // the cleaner's "now"; empty: the system clock
};

struct CookieMngrOptions {
  std::string SessIDCookieName{};         // empty: "sessid"
  bool AllowHTTP = false;                 // false: the cookie is marked Secure
  std::chrono::seconds CookieMaxAge{};    // zero: 2592000 seconds (30 days)
  std::string CookiePath{};               // empty: "/"
  std::string SameSite = "Lax";
};

class CookieManager : public Manager {
 public:
  CookieManager(std::shared_ptr<Store> store, std::string cookieName, bool cookieSecure,
                int64_t cookieMaxAgeSec, std::string cookiePath, std::string sameSite = "Lax");

  SessionPtr Get(const CookieReader& request) override;
  void Add(const SessionPtr& s, CookieWriter& reply) override;
  void Remove(const SessionPtr& s, CookieWriter& reply) override;
  int64_t Len() const override;
  bool EvictIdlest(const std::function<bool(const Session&)>& evictable) override;
  int64_t RemoveIf(const std::function<bool(const Session&)>& ended) override;
  void Close() override;

  const std::string& SessIDCookieName() const { return sessIDCookieName_; }
  bool CookieSecure() const { return cookieSecure_; }
  int64_t CookieMaxAgeSec() const { return cookieMaxAgeSec_; }
  const std::string& CookiePath() const { return cookiePath_; }

 private:
  std::shared_ptr<Store> store_;
  std::string sessIDCookieName_;
  bool cookieSecure_;
  int64_t cookieMaxAgeSec_;
  std::string cookiePath_;
  std::string sameSite_;
};

// A new session, not yet in a store; null only when the secure random source fails.
SessionPtr NewSessionOptions(const SessOptions& options);
// An empty in-memory store whose cleaner task starts at once.
std::shared_ptr<Store> NewInMemStoreOptions(const InMemStoreOptions& options);
// `length` secure random bytes in URL-safe Base64; empty when the random source fails.
std::string genID(int length);
std::shared_ptr<CookieManager> NewCookieManager(std::shared_ptr<Store> store);
std::shared_ptr<CookieManager> NewCookieManagerOptions(std::shared_ptr<Store> store,
                                                       const CookieMngrOptions& options);
// The process-wide manager over an in-memory store, made on first use.
Manager& Global();

// The lock that serialises the requests of one session. It lives among the constant
// attributes, so no store operation and not the cleaner ever waits for it.
inline constexpr std::string_view kRequestLock = "requestLock";
// Options with a new request lock among the constant attributes.
SessOptions WithRequestLock(SessOptions options);
// The session's request lock; null when it was made without one.
std::shared_ptr<std::mutex> RequestLock(const Session& s);

}  // namespace session
