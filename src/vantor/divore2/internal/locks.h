// The edit-lock table: one per process, in memory only, shared by every Db.
//
// A lock keeps other users from saving a node for one hour after it was taken. Every
// operation holds the table's mutex for its whole look-up and change; the table's mutex is
// never held while the save lock is taken.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace divore2::internal {

class EditLocks {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::seconds kDuration{3600};

  // Empty when `user` now holds the lock, else the holder.
  std::string lock(std::string_view id, std::string_view user);
  // Empty when no lock remains, else the holder.
  std::string unlock(std::string_view id, std::string_view user);
  // The holder of an unexpired lock, else empty.
  std::string holder(std::string_view id);
  // A save of `id` by `user` may go on; a lock of the user or an expired one is released.
  bool isFree(std::string_view id, std::string_view user);

  // Tests move time with this; an empty clock is the system clock.
  void setClock(Clock c);

 private:
  struct Entry {
    std::string user;
    std::chrono::system_clock::time_point expires;
  };
  std::chrono::system_clock::time_point now() const;

  std::mutex mu_;
  Clock clock_;
  std::map<std::string, Entry, std::less<>> locks_;
};

// The process-wide table.
EditLocks& editLocks();

}  // namespace divore2::internal
