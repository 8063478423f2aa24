#include <gtest/gtest.h>

#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/locks.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using std::chrono::minutes;
using testing::Record;

TEST(EditLocks, OneHourPerLockTakenByOneUser) {
  internal::EditLocks locks;
  auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  auto now = t0;
  locks.setClock([&] { return now; });

  // Each step: the time, the operation, its answer.
  struct Step {
    int at;  // minutes after t0
    const char* op;
    const char* user;
    const char* want;
  } steps[] = {
      {.at = 0, .op = "lock", .user = "ann", .want = ""},    {1, "lock", "bob", "ann"}, {30, "lock", "ann", ""},
      {40, "unlock", "bob", "ann"}, {41, "holder", "", "ann"},
      // Taking it again at 30 did not extend it: it ends one hour after the first call.
      {61, "holder", "", ""},    {61, "lock", "bob", ""},   {62, "lock", "ann", "bob"},
      {63, "unlock", "bob", ""}, {64, "holder", "", ""},    {65, "unlock", "carl", ""},
      {66, "lock", "", ""},      {66, "holder", "", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " " + s.op + " " + s.user);
    now = t0 + minutes(s.at);
    std::string got = std::string(s.op) == "lock"     ? locks.lock("42", s.user)
                      : std::string(s.op) == "unlock" ? locks.unlock("42", s.user)
                                                      : locks.holder("42");
    EXPECT_EQ(got, s.want);
  }

  // isFree: no id or no user, no lock, the holder (which ends the lock), an expired lock.
  EXPECT_TRUE(locks.isFree("", "bob"));
  EXPECT_TRUE(locks.isFree("7", ""));
  EXPECT_TRUE(locks.isFree("7", "bob"));
  locks.lock("7", "ann");
  EXPECT_FALSE(locks.isFree("7", "bob"));
  EXPECT_TRUE(locks.isFree("7", "ann"));
  EXPECT_EQ(locks.holder("7"), "");
  locks.lock("7", "ann");
  now += minutes(61);
  EXPECT_TRUE(locks.isFree("7", "bob"));
  EXPECT_EQ(locks.holder("7"), "");
}

class LockedSaveTest : public testing::StoreTest {
 protected:
  void TearDown() override {
    db_->Unlock(id_, "ann");
    StoreTest::TearDown();
  }
  std::string id_;
};

TEST_F(LockedSaveTest, SavesRespectTheLock) {
  id_ = AddNode(Record({{"x1", "Pump"}}));
  ASSERT_EQ(db_->Lock(id_, "ann"), "");
  EXPECT_EQ(db_->IdLocked(id_), "ann");

  auto e = db_->Update(Record({{"id", id_.c_str()}, {"x1", "by bob"}, {"u", "bob"}}));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.errorText(), "database locked by another user");
  e = db_->Switch(id_, "1", "", "bob");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.errorText(), "database locked by another user");
  // A form save by bob is skipped, whatever u it posts.
  qarn::Graph r = qarn::Graph::New();
  r.Add("obj").MutableOut() = Record({{"id", id_.c_str()}, {"x1", "form"}, {"u", "ann"}}).Out();
  ASSERT_TRUE(db_->Updates(r, "bob").ok());
  EXPECT_EQ(recordView().GetId(id_).Node("x1").String(), "Pump");
  EXPECT_EQ(db_->IdLocked(id_), "ann");

  // A record without u goes through and leaves the lock; the holder's save ends it.
  ASSERT_TRUE(db_->Update(Record({{"id", id_.c_str()}, {"x1", "by code"}})).ok());
  EXPECT_EQ(db_->IdLocked(id_), "ann");
  ASSERT_TRUE(db_->Update(Record({{"id", id_.c_str()}, {"x1", "by ann"}, {"u", "ann"}})).ok());
  EXPECT_EQ(db_->IdLocked(id_), "");
  EXPECT_EQ(recordView().GetId(id_).Node("x1").String(), "by ann");

  // Deletion writes a tombstone without u: a lock never stops it.
  ASSERT_EQ(db_->Lock(id_, "ann"), "");
  ASSERT_TRUE(db_->DeleteId(id_).ok());
  EXPECT_FALSE(recordView().GetId(id_));
}

}  // namespace
}  // namespace divore2
