// The login's table check over the store's `users` table.
#include <memory>

#include "vantor/divore2/db.h"
#include "vantor/tessim/tessim.h"

namespace vantor::tessim {

namespace {

class StoreTable final : public ::tessim::UserTable {
 public:
  explicit StoreTable(std::shared_ptr<divore2::Db> db) : db_(std::move(db)) {}

  // The stored passwd field, or nullopt when GetUser gives a null graph for a user without a row.
  std::optional<std::string> Passwd(std::string_view user) override {
    qarn::Graph row = db_->GetUser(user);
    if (!row) return std::nullopt;
    return row.Node("passwd").String();
  }

 private:
  std::shared_ptr<divore2::Db> db_;
};

}  // namespace

// The table shares ownership of the Db, keeping that object alive while the user table holds it.
std::shared_ptr<::tessim::UserTable> StoreUsers(std::shared_ptr<divore2::Db> db) {
  return std::make_shared<StoreTable>(std::move(db));
}

}  // namespace vantor::tessim
