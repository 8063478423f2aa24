// The store's connections: a read is one snapshot and fails as a whole, short reads never
// wait behind long ones, and a save inside a save is part of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "qarn/work_budget.h"
#include "testing/wait.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/sqlite.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"
#include "vantor/sqlite/testing.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::LogCapture;
using testing::Record;

// An item with components, events, actions and a type, as the views read them.
class StoreReadTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddItemAs("type", "Pump type", "m");
    AddItemAs("pump", "Pump", "m");
    AddLink("type", "⊃", "pump");
    for (const char* part : {"seal", "motor", "shaft"}) {
      AddItemAs(part, part, "m");
      AddLink("pump", "∋", part);
      std::string ev = std::string(part) + " leak";
      AddItemAs(ev, ev, "e");
      AddLink(part, "[", ev);
      std::string act = std::string(part) + " check";
      AddItemAs(act, act, "a");
      AddLink(part, "*", act);
      AddLink(ev, "*", act);
    }
    AddLink("seal leak", "→", "motor leak");
  }

  // A store of the test's own on the same file (the Db's is private).
  std::unique_ptr<internal::Store> OwnStore() {
    auto c = internal::Connection::Open(file_, false);
    EXPECT_TRUE(c.ok()) << c.errorText();
    return std::make_unique<internal::Store>(file_, std::move(c.value));
  }
};

// Whether a view's result is its failure result.
struct View {
  const char* name;
  std::function<bool(Db&)> failed;  // runs the view
};

TEST_F(StoreReadTest, AFailedReadFailsTheWholeView) {
  const View views[] = {
      {.name = "ItemFA", .failed = [](Db& db) { return WorksheetView(db).ItemFA("pump").Len() == 0; }},
      {"Checklist", [](Db& db) { return ChecklistView(db).Checklist("pump", "type", "a").Len() == 0; }},
      {"ChecklistAll", [](Db& db) { return ChecklistView(db).ChecklistAll("pump", "a").Len() == 0; }},
      {"Dashboard", [](Db& db) { return DashboardView(db).Dashboard("pump").Len() == 0; }},
      {"CTree", [](Db& db) { return TreeView(db).CTree("pump", true, 0).empty(); }},
      {"FT", [](Db& db) { return TreeView(db).FT("pump").empty(); }},
      {"ItemFT", [](Db& db) { return TreeView(db).ItemFT("pump").empty(); }},
      {"Gantt", [](Db& db) { return PlanView(db).Gantt(Graph{}, "pump", "*").Len() == 0; }},
      {"RecurseDown", [](Db& db) { return NavigationView(db).RecurseDown("pump", "∋", 0).Len() == 0; }},
      {"ActionList", [](Db& db) { return NavigationView(db).ActionList("pump", true).Len() == 0; }},
      {"EventList", [](Db& db) { return NavigationView(db).EventList("seal").Len() == 0; }},
      {"GetTypes", [](Db& db) { return NavigationView(db).GetTypes("pump").Len() == 0; }},
      {"Query", [](Db& db) {
         return RecordView(db).Query("select out as id from current where \"in\" = ?1", {{"pump"}}).Len() == 0;
       }},
      {"Pack", [](Db& db) { return PackageView(db).Pack("pump").data.empty(); }},
      {"AddAllActions", [](Db& db) {
         Graph list = Graph::New("_");
         list.Add("kept");
         NavigationView(db).AddAllActions("seal", list);
         return list.Len() == 1;
       }},
  };
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    const uint64_t before = internal::StatementsRun();
    ASSERT_FALSE(v.failed(*db_));
    // The statements of the view, the one that ends its read ("rollback") not counted.
    const uint64_t n = internal::StatementsRun() - before - 1;
    ASSERT_GT(n, 1u);
    // The first statement ("begin"), one in the middle and the last.
    for (uint64_t k : {uint64_t{1}, (n + 1) / 2, n}) {
      SCOPED_TRACE(k);
      LogCapture log;
      internal::FailStatementsFrom(k);
      bool failed = v.failed(*db_);
      internal::FailStatementsFrom(0);
      EXPECT_TRUE(failed);
      int lines = 0;
      for (const std::string& l : log.lines()) lines += l.find("injected failure") != std::string::npos;
      EXPECT_EQ(lines, 1);
    }
    EXPECT_FALSE(v.failed(*db_));  // the pool holds no broken reader
  }

  // A copy that cannot read its whole source saves nothing.
  const int64_t revisions = Count("select count(*) from id");
  internal::FailStatementsFrom(3);
  db_->CopyTree("1", "pump", "∋", "ann", "copy");
  internal::FailStatementsFrom(0);
  EXPECT_EQ(Count("select count(*) from id"), revisions);
}

TEST_F(StoreReadTest, PackOfAMissingNodeIsAnError) {
  LogCapture log;
  EXPECT_TRUE(PackageView(*db_).Pack("nope").data.empty());
  EXPECT_TRUE(log.contains("Pack: nope not found"));
  EXPECT_TRUE(PackageView(*db_).Pack("").data.empty());
}

TEST_F(StoreReadTest, AReadSeesOneSnapshot) {
  auto store = OwnStore();
  auto count = [](internal::Connection& c) {
    auto n = internal::selectText(c, "select count(*) from current", {});
    return n.ok() ? n.value : n.errorText();
  };
  std::string first, second, after;
  store->read(
      [&](internal::Connection& c) {
        first = count(c);
        // A save by another connection between two statements of one read.
        EXPECT_TRUE(db_->Add(Record({{"x1", "new"}})).ok());
        second = count(c);
      },
      [](const std::string& e) { ADD_FAILURE() << e; });
  store->read([&](internal::Connection& c) { after = count(c); },
              [](const std::string& e) { ADD_FAILURE() << e; });
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::stoi(after), std::stoi(first) + 1);
}

TEST_F(StoreReadTest, ShortReadsDoNotWaitForLongOnes) {
  // More long reads than the old pool had connections, each holding its reader.
  constexpr int kLong = 24;
  auto store = OwnStore();
  std::latch holding(kLong), release(1);
  std::vector<std::thread> longReads;
  for (int i = 0; i < kLong; ++i) {
    longReads.emplace_back([&] {
      store->read(
          [&](internal::Connection& c) {
            EXPECT_TRUE(internal::getId(c, "pump"));
            holding.count_down();
            release.wait();
          },
          [&](const std::string& e) {
            ADD_FAILURE() << e;
            holding.count_down();
          });
    });
  }
  holding.wait();
  // A deadlock guard, not a speed goal.
  auto shortRead = std::async(std::launch::async, [&] {
    return store->read([](internal::Connection& c) { return internal::getId(c, "seal"); },
                       [](const std::string&) { return Graph{}; });
  });
  const bool done = shortRead.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.count_down();
  for (auto& t : longReads) t.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(shortRead.get().Node("x1").String(), "seal");
}

// A view that must wait for its units of the work budget waits outside its read, then reads
// again: the pages of a burst that wait hold no reader, no page cache and nothing read.
TEST_F(StoreReadTest, AViewWaitsForItsUnitsHoldingNoReader) {
  struct Case {
    const char* name;
    std::function<std::string(Db&)> run;  // the view's result as text
  } cases[] = {
      {"ItemFA", [](Db& db) { return WorksheetView(db).ItemFA("pump").Text(); }},
      {"Checklist", [](Db& db) { return ChecklistView(db).Checklist("pump", "type", "a").Text(); }},
      {"ChecklistAll", [](Db& db) { return ChecklistView(db).ChecklistAll("pump", "a").Text(); }},
      {"Dashboard", [](Db& db) { return DashboardView(db).Dashboard("pump").Text(); }},
      {"ItemFTree", [](Db& db) { return TreeView(db).ItemFTree("pump", "", true, 0); }},
  };
  qarn::SetWorkLimit(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alone = c.run(*db_);
    ASSERT_GT(alone.size(), 10u);
    auto other = std::make_unique<qarn::WorkUnits>(1);  // another page's
    auto waiting = std::async(std::launch::async, [&] {
      qarn::WorkScope page;
      return c.run(*db_);
    });
    ASSERT_TRUE(testing_wait::Until([] { return qarn::WorkWaiters() == 1; }));
    EXPECT_EQ(testing::Readers::InUse(*db_), 0u);
    other.reset();
    EXPECT_EQ(waiting.get(), alone);
  }
  qarn::SetWorkLimit(0);
}

// Every reader reads the file through one map of it, however many read at once; the views
// that read a whole subtree give back the process's pages of it when the last of them ends,
// a light read leaves them for the next.
TEST_F(StoreReadTest, ReadersShareOneMapThatSubtreeViewsGiveBack) {
  ASSERT_TRUE(testing::Writer::Exec(*db_, "PRAGMA wal_checkpoint(TRUNCATE);"));
  const auto size = static_cast<int64_t>(std::filesystem::file_size(file_));
  auto s = OwnStore();
  constexpr size_t kReaders = 8;
  std::latch inside(kReaders);
  std::vector<std::future<size_t>> reads;
  for (size_t i = 0; i < kReaders; ++i) {
    reads.push_back(std::async(std::launch::async, [&] {
      return s->read(
          [&](internal::Connection& c) {
            auto rows = internal::selectTexts(c, "select data from log", {});
            inside.arrive_and_wait();
            return rows.ok() ? rows.value.rows.size() : 0;
          },
          [](const std::string&) { return size_t{0}; });
    }));
  }
  for (auto& r : reads) EXPECT_GT(r.get(), 0u);
  EXPECT_EQ(s->readersOpen(), kReaders);
  const auto mapped = vantor::sqlite::testing::MappedOf(file_);
  EXPECT_GE(mapped.bytes, size);
  EXPECT_LE(mapped.bytes, size + (int64_t{4} << 20)) << "one map for every reader";
  const View views[] = {
      {"ItemFA", [](Db& db) { return WorksheetView(db).ItemFA("pump").Len() == 0; }},
      {"ChecklistAll", [](Db& db) { return ChecklistView(db).ChecklistAll("pump", "a").Len() == 0; }},
      {"ItemFTree", [](Db& db) { return TreeView(db).ItemFTree("pump", "", true, 0).empty(); }},
  };
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(RecordView(*db_).GetId("pump"));
    EXPECT_GT(vantor::sqlite::testing::MappedOf(file_).resident, 0);
    EXPECT_FALSE(v.failed(*db_));
    EXPECT_EQ(vantor::sqlite::testing::MappedOf(file_).resident, 0);
  }
}

// The texts of revisions stay bounded: the oldest go once the store holds its bound, a text
// found again is kept on, and a large text is not held.
TEST(RevisionTextsTest, HoldsABoundedRecentSet) {
  internal::RevisionTexts texts;
  auto text = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  texts.keep("first", text(100));
  texts.keep("large", text(100 << 10));
  EXPECT_FALSE(texts.find("large"));
  ASSERT_TRUE(texts.find("first"));
  EXPECT_EQ(texts.find("first")->size(), 100u);
  // Four times the bound in texts of 1 KB, "first" found now and then.
  for (int i = 0; i < 4 * 8192; ++i) {
    texts.keep("t" + std::to_string(i), text(1000));
    if (i % 256 == 0) EXPECT_TRUE(texts.find("first")) << i;
  }
  EXPECT_TRUE(texts.find("first"));
  EXPECT_FALSE(texts.find("t0"));
  EXPECT_TRUE(texts.find("t" + std::to_string(4 * 8192 - 1)));
}

}  // namespace
}  // namespace divore2
