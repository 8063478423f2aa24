#include "vantor/sqlobj/handle.h"

#include <utility>

namespace vantor::sqlobj {

namespace {
const qarn::Error kClosed{"sql: database is closed"};
}

// Gives its connection back to the pool after the driver's cursor is gone.
class Handle::PooledCursor final : public Cursor {
 public:
  PooledCursor(std::unique_ptr<Cursor> inner, std::unique_ptr<Conn> conn,
               std::shared_ptr<Handle> handle)
      : inner_(std::move(inner)), conn_(std::move(conn)), handle_(std::move(handle)) {
    columns_ = inner_->columns();
  }
  ~PooledCursor() override {
    inner_.reset();
    handle_->giveBack(std::move(conn_));
  }
  qarn::Result<bool> Next(std::vector<Field>& row) override { return inner_->Next(row); }

 private:
  std::unique_ptr<Cursor> inner_;
  std::unique_ptr<Conn> conn_;
  std::shared_ptr<Handle> handle_;
};

Handle::Handle(const Driver& driver, std::string connection)
    : driver_(driver), connection_(std::move(connection)) {}

Handle::~Handle() = default;

qarn::Result<std::shared_ptr<Handle>> Handle::Open(const Driver& driver, std::string connection) {
  auto h = std::make_shared<Handle>(driver, std::move(connection));
  auto c = driver.Connect(h->connection_);
  if (!c.ok()) return *c.error;
  h->idle_.push_back(std::move(c.value));
  return h;
}

qarn::Result<std::unique_ptr<Conn>> Handle::take() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return kClosed;
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return driver_.Connect(connection_);
}

void Handle::giveBack(std::unique_ptr<Conn> c) {
  if (!c || !c->Usable()) return;
  std::unique_lock lock(mu_);
  if (closed_ || idle_.size() >= kMaxIdle) {
    lock.unlock();
    return;  // c is closed here, outside the lock
  }
  idle_.push_back(std::move(c));
}

qarn::Result<std::unique_ptr<Cursor>> Handle::Query(const std::string& sql) {
  auto c = take();
  if (!c.ok()) return *c.error;
  auto cursor = c.value->Query(sql);
  if (!cursor.ok()) {
    giveBack(std::move(c.value));
    return *cursor.error;
  }
  return std::unique_ptr<Cursor>(
      new PooledCursor(std::move(cursor.value), std::move(c.value), shared_from_this()));
}

std::optional<qarn::Error> Handle::Exec(const std::string& sql, const std::vector<Param>& args) {
  auto c = take();
  if (!c.ok()) return c.error;
  auto err = c.value->Exec(sql, args);
  giveBack(std::move(c.value));
  return err;
}

void Handle::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

}  // namespace vantor::sqlobj
