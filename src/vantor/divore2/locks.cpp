/*
 * Keeps an in-process table of edit locks keyed by record id, each held by one user until a fixed
 * time after it was first taken. Db's Lock, Unlock, IdLocked and IsFree all use one shared table.
 * Every table method takes the mutex, and an expired entry counts as free. Results are empty for
 * success or a free id, otherwise the holder's name.
 */
#include "vantor/divore2/internal/locks.h"

#include "vantor/divore2/db.h"

namespace divore2 {

namespace internal {

// Callers hold mu_ here, so reading clock_ is guarded like setClock's write.
std::chrono::system_clock::time_point EditLocks::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void EditLocks::setClock(Clock c) {
  std::lock_guard<std::mutex> g(mu_);
  clock_ = std::move(c);
}

std::string EditLocks::lock(std::string_view id, std::string_view user) {
  // A lock without holder would block every user while reading as free.
  if (id.empty() || user.empty()) return "";
  std::lock_guard<std::mutex> g(mu_);
  auto t = now();
  auto it = locks_.find(id);
  // An expired entry is overwritten, giving the new user a fresh expiry from now.
  if (it == locks_.end() || it->second.expires < t) {
    locks_.insert_or_assign(std::string(id), Entry{std::string(user), t + kDuration});
    return "";
  }
  // Taking the lock again does not extend it.
  return it->second.user == user ? "" : it->second.user;
}

std::string EditLocks::unlock(std::string_view id, std::string_view user) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = locks_.find(id);
  if (it == locks_.end()) return "";
  // Only the holder, or anyone after expiry, removes the entry; others get the holder's name and
  // the lock stays.
  if (it->second.user == user || it->second.expires < now()) {
    locks_.erase(it);
    return "";
  }
  return it->second.user;
}

std::string EditLocks::holder(std::string_view id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = locks_.find(id);
  if (it == locks_.end()) return "";
  if (it->second.expires < now()) {
    locks_.erase(it);
    return "";
  }
  return it->second.user;
}

bool EditLocks::isFree(std::string_view id, std::string_view user) {
  if (id.empty() || user.empty()) return true;
  std::lock_guard<std::mutex> g(mu_);
  auto it = locks_.find(id);
  if (it == locks_.end()) return true;
  // A check by the holder itself ends the lock, as the holder's save does.
  if (it->second.user == user || it->second.expires < now()) {
    locks_.erase(it);
    return true;
  }
  return false;
}

EditLocks& editLocks() {
  // A function-local static gives one table per process, built on first use.
  static EditLocks table;
  return table;
}

}  // namespace internal

std::string Db::Lock(std::string_view id, std::string_view user) {
  return internal::editLocks().lock(id, user);
}

std::string Db::Unlock(std::string_view id, std::string_view user) {
  return internal::editLocks().unlock(id, user);
}

std::string Db::IdLocked(std::string_view id) { return internal::editLocks().holder(id); }

bool Db::IsFree(const qarn::Graph& record) {
  // A record without "u" gives an empty user, so it always reads as free.
  return internal::editLocks().isFree(record.Node("id").String(), record.Node("u").String());
}

}  // namespace divore2
