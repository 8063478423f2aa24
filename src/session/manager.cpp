/*
 * Connects sessions to HTTP cookies. Get reads the session ID from the request's first cookie of
 * the configured name and looks it up in the store. Add writes that cookie and stores the session.
 * Remove writes an expiring cookie and drops it from the store. The other members pass straight to
 * the store. Options fill in defaults for an empty name, path or zero max age, and Global builds
 * one manager over an in-memory store on first use.
 */
#include "session/session.h"

namespace session {

CookieManager::CookieManager(std::shared_ptr<Store> store, std::string cookieName,
                             bool cookieSecure, int64_t cookieMaxAgeSec, std::string cookiePath,
                             std::string sameSite)
    : store_(std::move(store)),
      sessIDCookieName_(std::move(cookieName)),
      cookieSecure_(cookieSecure),
      cookieMaxAgeSec_(cookieMaxAgeSec),
      cookiePath_(std::move(cookiePath)),
      sameSite_(std::move(sameSite)) {}

SessionPtr CookieManager::Get(const CookieReader& request) {
  // With no cookie name configured, no request can carry a session.
  if (sessIDCookieName_.empty()) return nullptr;
  std::optional<std::string> id = request.FirstCookie(sessIDCookieName_);
  if (!id) return nullptr;
  return store_->Get(*id);
}

void CookieManager::Add(const SessionPtr& s, CookieWriter& reply) {
  if (!s) return;
  // The cookie carries no domain and is always HttpOnly. Secure follows the options, and the max
  // age comes from the options.
  reply.SetCookie(Cookie{sessIDCookieName_, s->ID(), cookiePath_, "", cookieMaxAgeSec_, true,
                         cookieSecure_, sameSite_});
  store_->Add(s);
}

void CookieManager::Remove(const SessionPtr& s, CookieWriter& reply) {
  // A negative max age writes an expiring cookie with an empty value. The session is then removed
  // from the store as well.
  reply.SetCookie(
      Cookie{sessIDCookieName_, "", cookiePath_, "", -1, true, cookieSecure_, sameSite_});
  store_->Remove(s);
}

int64_t CookieManager::Len() const { return store_->Len(); }

bool CookieManager::EvictIdlest(const std::function<bool(const Session&)>& evictable) {
  return store_->EvictIdlest(evictable);
}

int64_t CookieManager::RemoveIf(const std::function<bool(const Session&)>& ended) {
  return store_->RemoveIf(ended);
}

void CookieManager::Close() { store_->Close(); }

std::shared_ptr<CookieManager> NewCookieManagerOptions(std::shared_ptr<Store> store,
                                                       const CookieMngrOptions& o) {
  // A zero max age becomes 2592000 seconds. The secure flag is on unless AllowHTTP is set.
  int64_t maxAge = o.CookieMaxAge == std::chrono::seconds::zero() ? 2592000 : o.CookieMaxAge.count();
  return std::make_shared<CookieManager>(std::move(store),
                                         o.SessIDCookieName.empty() ? "sessid" : o.SessIDCookieName,
                                         !o.AllowHTTP, maxAge,
                                         o.CookiePath.empty() ? "/" : o.CookiePath, o.SameSite);
}

std::shared_ptr<CookieManager> NewCookieManager(std::shared_ptr<Store> store) {
  return NewCookieManagerOptions(std::move(store), CookieMngrOptions{});
}

Manager& Global() {
  // A function-local static, built on the first call with an in-memory store and default options.
  static std::shared_ptr<CookieManager> global = NewCookieManager(NewInMemStoreOptions({}));
  return *global;
}

}  // namespace session
