// The shared map of a database file: one map for all connections, pages that stay right as
// the file grows, shrinks or is replaced, and resident pages given back on request.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vantor/sqlite/sqlite.h"
#include "vantor/sqlite/testing.h"

namespace vantor::sqlite {
namespace {

constexpr int64_t kMapBytes = int64_t{256} << 20;

using testing::MappedOf;

class SharedMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "shared-map-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    file_ = dir_ + "/x.db";
    writer_ = open(false);
    ASSERT_TRUE(writer_);
    ASSERT_FALSE(writer_->exec("PRAGMA journal_mode = WAL; create table t(k integer primary key, v text);"));
    fill(0, 2000);
  }
  void TearDown() override {
    readers_.clear();
    writer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<Connection> open(bool shared, const std::string& file = "") {
    auto c = Connection::Open(file.empty() ? file_ : file, true, false, shared);
    if (!c.ok()) return nullptr;
    if (shared) c.value->exec(("PRAGMA mmap_size = " + std::to_string(kMapBytes) + ";").c_str());
    return std::move(c.value);
  }
  Connection& reader() {
    readers_.push_back(open(true));
    return *readers_.back();
  }
  // Rows [from, to) with a 500-byte text each, in one transaction of the writer.
  void fill(int from, int to, const std::string& tag = "v") {
    ASSERT_FALSE(writer_->exec("begin;"));
    for (int k = from; k < to; ++k) {
      auto st = writer_->prepare("insert or replace into t values (?1, ?2)");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st.value.bind(1, int64_t{k}).bind(2, value(k, tag)).run());
    }
    ASSERT_FALSE(writer_->exec("commit;"));
  }
  static std::string value(int k, const std::string& tag) {
    return tag + std::to_string(k) + std::string(500, static_cast<char>('a' + k % 26));
  }
  // Every row's text checked; the count of rows.
  static int check(Connection& c, const std::string& tag = "v") {
    auto st = c.prepare("select k, v from t order by k");
    if (!st.ok()) return -1;
    int n = 0;
    while (st.value.step() == SQLITE_ROW) {
      const int k = static_cast<int>(st.value.columnInt64(0));
      if (st.value.columnText(1) != value(k, tag)) return -1;
      ++n;
    }
    return n;
  }
  void checkpoint(const char* mode) {
    ASSERT_FALSE(writer_->exec((std::string("PRAGMA wal_checkpoint(") + mode + ");").c_str()));
  }
  int64_t fileSize() const { return static_cast<int64_t>(std::filesystem::file_size(file_)); }

  std::string dir_, file_;
  std::unique_ptr<Connection> writer_;
  std::vector<std::unique_ptr<Connection>> readers_;
};

TEST_F(SharedMapTest, OneMapForEveryConnectionOfTheFile) {
  checkpoint("TRUNCATE");
  struct Case {
    const char* name;
    int readers;
  };
  const Case cases[] = {{"one", 1}, {"eight", 8}, {"thirty-two", 32}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    readers_.clear();
    EXPECT_EQ(MappedOf(file_).bytes, 0) << "the map goes with its last connection";
    for (int i = 0; i < k.readers; ++i) EXPECT_EQ(check(reader()), 2000);
    const testing::Mapped m = MappedOf(file_);
    EXPECT_GE(m.bytes, fileSize());
    EXPECT_LE(m.bytes, fileSize() + (int64_t{4} << 20)) << "one map, whatever the readers";
    EXPECT_LE(m.resident, m.bytes);
    for (auto& r : readers_) EXPECT_EQ(r->mappedBytes(), m.bytes);
  }
  EXPECT_EQ(writer_->mappedBytes(), 0) << "a connection of the default layer maps nothing";
}

TEST_F(SharedMapTest, PagesFollowTheFileAsItGrowsAndShrinks) {
  checkpoint("TRUNCATE");
  Connection& r = reader();
  Connection& old = reader();
  EXPECT_EQ(check(r), 2000);
  const int64_t small = r.mappedBytes();
  // A read that began before the change keeps its snapshot while the file grows beneath it.
  ASSERT_FALSE(old.exec("begin;"));
  EXPECT_EQ(check(old), 2000);
  fill(0, 40000, "w");
  checkpoint("PASSIVE");
  EXPECT_EQ(check(old), 2000);
  ASSERT_FALSE(old.exec("commit;"));
  checkpoint("TRUNCATE");
  ASSERT_GT(fileSize(), small) << "the file must outgrow the first map";
  EXPECT_EQ(check(r, "w"), 40000);
  EXPECT_EQ(check(old, "w"), 40000);
  EXPECT_GE(r.mappedBytes(), fileSize());
  // Fewer rows, then a smaller file: nothing past its end is read.
  ASSERT_FALSE(writer_->exec("delete from t where k >= 1000; vacuum;"));
  checkpoint("TRUNCATE");
  ASSERT_LT(fileSize(), small);
  EXPECT_EQ(check(r, "w"), 1000);
  EXPECT_EQ(check(old, "w"), 1000);
  fill(1000, 30000, "w");
  checkpoint("TRUNCATE");
  EXPECT_EQ(check(r, "w"), 30000);
}

// A connection reads the file it opened: one put in its place meanwhile is another file with
// a map of its own, and a connection that had not mapped its file before reads it without
// the map.
TEST_F(SharedMapTest, AFileReplacedUnderItsNameIsAnother) {
  checkpoint("TRUNCATE");
  auto replace = [&](const std::string& tag, int rows) {
    const std::string other = dir_ + "/other.db";
    {
      auto w = open(false, other);
      ASSERT_TRUE(w);
      ASSERT_FALSE(w->exec("create table t(k integer primary key, v text); begin;"));
      for (int k = 0; k < rows; ++k) {
        auto st = w->prepare("insert into t values (?1, ?2)");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st.value.bind(1, int64_t{k}).bind(2, value(k, tag)).run());
      }
      ASSERT_FALSE(w->exec("commit;"));
    }
    std::filesystem::rename(other, file_);
  };
  Connection& unmapped = reader();  // opened, nothing fetched yet
  replace("o", 300);
  EXPECT_EQ(check(unmapped), 2000);
  EXPECT_EQ(unmapped.mappedBytes(), 0);
  Connection& mapped = reader();
  EXPECT_EQ(check(mapped, "o"), 300);
  EXPECT_GT(mapped.mappedBytes(), 0);
  replace("p", 200);
  Connection& fresh = reader();
  EXPECT_EQ(check(fresh, "p"), 200);
  EXPECT_EQ(check(mapped, "o"), 300);
  EXPECT_EQ(check(unmapped), 2000);
}

// Past 64 MiB handed out since the last release the map is released: a read of a larger
// file holds no more than that of it.
TEST_F(SharedMapTest, ThePagesHeldStayBounded) {
  fill(0, 150000);
  checkpoint("TRUNCATE");
  constexpr int64_t kBound = int64_t{64} << 20, kSlack = int64_t{4} << 20;
  ASSERT_GT(fileSize(), kBound + 2 * kSlack);
  Connection& r = reader();
  EXPECT_EQ(check(r), 150000);
  EXPECT_GE(r.mappedBytes(), fileSize());
  EXPECT_LE(MappedOf(file_).resident, kBound + kSlack);
  EXPECT_EQ(check(r), 150000);
  EXPECT_LE(MappedOf(file_).resident, kBound + kSlack);
}

TEST_F(SharedMapTest, ReleasedPagesAreGivenBackAndReadAgain) {
  checkpoint("TRUNCATE");
  Connection& a = reader();
  Connection& b = reader();
  EXPECT_EQ(check(a), 2000);
  ASSERT_GT(MappedOf(file_).resident, 0);
  // A read in progress on another connection goes on over the released pages.
  ASSERT_FALSE(b.exec("begin;"));
  auto st = b.prepare("select v from t order by k");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st.value.step(), SQLITE_ROW);
  a.releaseMappedPages();
  EXPECT_EQ(MappedOf(file_).resident, 0);
  int n = 1;
  while (st.value.step() == SQLITE_ROW) ++n;
  EXPECT_EQ(n, 2000);
  st.value = Stmt();
  ASSERT_FALSE(b.exec("commit;"));
  EXPECT_EQ(check(a), 2000);
  EXPECT_GT(MappedOf(file_).resident, 0);
}

}  // namespace
}  // namespace vantor::sqlite
