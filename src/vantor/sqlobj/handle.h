// A handle on one database: a pool of connections of one driver, safe for concurrent use.
// Each statement takes an idle connection (or opens a new one) and gives it back when it is
// done, so statements of different sessions run side by side. Close refuses later statements;
// one that is running finishes on its connection, which is then closed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantor/sqlobj/driver.h"

namespace vantor::sqlobj {

class Handle : public std::enable_shared_from_this<Handle> {
 public:
  // Opens the first connection, so that a wrong connection text or an unreachable server
  // fails here.
  static qarn::Result<std::shared_ptr<Handle>> Open(const Driver& driver, std::string connection);

  Handle(const Driver& driver, std::string connection);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // The cursor keeps its connection until it is destroyed.
  qarn::Result<std::unique_ptr<Cursor>> Query(const std::string& sql);
  std::optional<qarn::Error> Exec(const std::string& sql, const std::vector<Param>& args);
  void Close();

  const Driver& driver() const { return driver_; }

 private:
  class PooledCursor;
  qarn::Result<std::unique_ptr<Conn>> take();
  void giveBack(std::unique_ptr<Conn> c);

  static constexpr size_t kMaxIdle = 4;

  const Driver& driver_;
  const std::string connection_;  // holds secrets: never logged
  std::mutex mu_;                 // guards idle_ and closed_
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
};

}  // namespace vantor::sqlobj
