// One writer and eight readers on one store for a few seconds: no read fails, no save is
// lost, and every reader sees whole revisions.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::Record;

class ConcurrencyTest : public testing::StoreTest {};

TEST_F(ConcurrencyTest, OneWriterEightReaders) {
  qarn::logging::SetEnabled(false);
  std::mutex mu;
  std::vector<std::string> ids;           // saved nodes, guarded by mu
  std::vector<int> lastWritten;           // the last title number of each node
  std::atomic<bool> stop{false};
  std::atomic<int> saveFailures{0}, readFailures{0}, reads{0};

  std::thread writer([&] {
    std::mt19937 rng(1);
    for (int n = 0; !stop.load(); ++n) {
      std::string title = std::to_string(n);
      std::lock_guard<std::mutex> g(mu);
      if (ids.empty() || n % 3 != 0) {
        Graph r = Record({{"x1", title.c_str()}, {"y", "m"}, {"in", "1"}});
        if (db_->Add(r)) {
          ++saveFailures;
          continue;
        }
        ids.push_back(r.Node("id").String());
        lastWritten.push_back(n);
      } else {
        size_t i = rng() % ids.size();
        if (db_->Update(Record({{"id", ids[i].c_str()}, {"x1", title.c_str()}}))) {
          ++saveFailures;
          continue;
        }
        lastWritten[i] = n;
      }
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      while (!stop.load()) {
        std::string id;
        {
          std::lock_guard<std::mutex> g(mu);
          if (!ids.empty()) id = ids[rng() % ids.size()];
        }
        if (id.empty()) continue;
        Graph r = db_->GetId(id);
        // A whole revision: its own fields and those every save adds.
        if (!r || r.Node("x1").String().empty() || r.Node("uid").String().size() != 32)
          ++readFailures;
        if (t % 2 == 0) {
          Graph list = db_->Query("select id from current where \"in\" = ?1 limit 50", {{"1"}});
          for (const Graph& e : list.Out())
            if (e.Out().empty()) ++readFailures;
        } else if (db_->Revisions(id).Len() < 1) {
          ++readFailures;
        }
        ++reads;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  writer.join();
  for (auto& r : readers) r.join();
  qarn::logging::SetEnabled(true);

  EXPECT_EQ(saveFailures.load(), 0);
  EXPECT_EQ(readFailures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  ASSERT_GT(ids.size(), 10u);
  EXPECT_EQ(Count("select count(*) from current"), static_cast<int64_t>(ids.size()) + 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(db_->GetId(ids[i]).Node("x1").String(), std::to_string(lastWritten[i]));
  }

  // Every save is still there after the file is opened again.
  db_->Close();
  auto again = Open(file_);
  ASSERT_TRUE(again.ok());
  db_ = again.value;
  EXPECT_EQ(db_->Query("select id from current where \"in\" = ?1", {{"1"}}).Len(),
            static_cast<int64_t>(ids.size()));
}

TEST_F(ConcurrencyTest, TheLogStaysBoundedUnderReadersThatNeverStop) {
  qarn::logging::SetEnabled(false);
  const std::string wal = file_ + "-wal";
  const std::string text(2000, 'x');  // a record of a few pages with its rows and indexes
  std::vector<std::string> ids;
  auto saves = [&](int n) {
    uintmax_t largest = 0;
    for (int i = 0; i < n; ++i) {
      Graph r = Record({{"x1", "node"}, {"doc", text.c_str()}, {"in", "1"}});
      if (db_->Add(r)) {
        ADD_FAILURE() << "save " << i << " failed";
        break;
      }
      ids.push_back(r.Node("id").String());
      std::error_code ec;
      largest = std::max(largest, std::filesystem::file_size(wal, ec));
    }
    return largest;
  };
  auto start = std::chrono::steady_clock::now();
  saves(500);
  const double alone = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Eight readers flat out: at every moment some read holds a snapshot.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop.load()) {
        if (!db_->GetId(ids[rng() % 500])) ++failures;
        if (db_->Query("select id from current where \"in\" = ?1 limit 20", {{"1"}}).Len() != 20)
          ++failures;
        ++reads;
      }
    });
  }
  start = std::chrono::steady_clock::now();
  const uintmax_t largest = saves(1500);
  const double busy = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (auto& r : readers) r.join();
  qarn::logging::SetEnabled(true);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // 1500 saves write about 75 MB of log pages; restarted at 16 MB, the log stays near it.
  EXPECT_LT(largest, uintmax_t{32} << 20) << largest;
  // The rates, for the record (no speed goal in a test).
  RecordProperty("saves_per_second_alone", static_cast<int>(500 / alone));
  RecordProperty("saves_per_second_with_readers", static_cast<int>(1500 / busy));
  EXPECT_EQ(Count("select count(*) from current"), static_cast<int64_t>(ids.size()) + 2);
}

}  // namespace
}  // namespace divore2
