/*
 * Tests the append-only record log. OpenLog creates the file. Add appends a graph's binary form
 * and returns the offset where it starts. Get reads the record at an offset and returns its graph,
 * the next record's offset (-1 at the end) and any error. Each test gets a fresh directory from
 * the fixture, and log output is captured through logging::SetSink where lines are checked.
 */
#include "qarn/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "qarn/logging.h"
#include "qarn/testing.h"
#include "qarn/text.h"

namespace qarn {
namespace {

using testing::Dump;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests from sharing files.
    // remove_all clears leftovers of an earlier run with the same id.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("log_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(LogTest, OffsetsAndWalk) {
  auto opened = OpenLog(path("a.log"));
  ASSERT_TRUE(opened.ok()) << opened.errorText();
  Log log = std::move(opened.value);
  EXPECT_TRUE(log.autoSync());

  const char* records[] = {"id 1\nx0 a", "id 2", "id 3\n  deep\n    deeper"};
  std::vector<int64_t> offsets;
  for (const char* r : records) {
    int64_t before = static_cast<int64_t>(std::filesystem::file_size(path("a.log")));
    offsets.push_back(log.Add(FromString(r)));
    // Each offset returned must equal the file size read just before that Add.
    EXPECT_EQ(offsets.back(), before);  // the file length before the write
  }
  EXPECT_EQ(offsets[0], 0);
  // A null graph returns 0, not -1, and adds no bytes, as the size check below confirms.
  EXPECT_EQ(log.Add(Graph()), 0);  // a null graph writes nothing
  // The file ends exactly at the last record, so the null graph wrote nothing.
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path("a.log"))),
            offsets[2] + static_cast<int64_t>(FromString(records[2]).Binary().size()));

  // Walk from 0 with each next offset until -1.
  int64_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at, offsets[i]);
    Log::Record rec = log.Get(at);
    ASSERT_FALSE(rec.error.has_value());
    EXPECT_EQ(Dump(rec.graph), Dump(FromString(records[i])));
    at = rec.next;
  }
  // Reading at the end is not an error: null graph, next -1, no error.
  Log::Record end = log.Get(at);
  EXPECT_TRUE(end.graph.isNull());
  EXPECT_EQ(end.next, -1);
  EXPECT_FALSE(end.error.has_value());

  // Random access, a position inside a record (wrong header), a seek error.
  EXPECT_EQ(Dump(log.Get(offsets[1]).graph), "id(2)");
  // Offset 1 falls inside the first record. No graph comes back, yet next is 4 and no failure is
  // asserted.
  Log::Record inside = log.Get(1);
  EXPECT_TRUE(inside.graph.isNull());
  EXPECT_EQ(inside.next, 4);
  // A negative offset makes the seek fail, so the error is set and next is -1.
  Log::Record bad = log.Get(-5);
  EXPECT_TRUE(bad.graph.isNull());
  EXPECT_EQ(bad.next, -1);
  EXPECT_TRUE(bad.error.has_value());

  // Records stay after closing and reopening; appends go to the end.
  log.Close();
  // Once closed, Get reports an error instead of reading.
  EXPECT_TRUE(log.Get(0).error.has_value());
  auto again = OpenLog(path("a.log"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Dump(again.value.Get(offsets[2]).graph), "id(3 deep(deeper))");
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(path("a.log")));
  // A reopened log appends at the end: the offset returned is the current file size.
  EXPECT_EQ(again.value.Add(FromString("id 4")), size);
}

TEST_F(LogTest, OpenCreatesWithModeAndReportsErrors) {
  // A fixed umask of 022 makes the expected 0644 independent of the caller's umask. It is restored
  // right after the open.
  mode_t old = umask(022);
  auto opened = OpenLog(path("new.log"));
  umask(old);
  ASSERT_TRUE(opened.ok());
  struct stat st;
  ASSERT_EQ(stat(path("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto missing = OpenLog(path("no/such/dir.log"));
  EXPECT_FALSE(missing.ok());
  // The error text carries the system's message for a missing directory.
  EXPECT_NE(missing.errorText().find("No such file or directory"), std::string::npos);
}

TEST_F(LogTest, ReadOnlyOpenCreatesNothingAndWritesNothing) {
  {
    // The inner scope closes the writable log before the read-only opens.
    Log log = std::move(OpenLog(path("a.log")).value);
    log.Add(FromString("id 1"));
  }
  struct Case {
    const char* name;
    std::string file;
    bool noFollow;
    bool opens;
  };
  std::filesystem::create_symlink(path("a.log"), path("link.log"));
  // A missing file must not be created. The symlink opens when followed and is refused when
  // noFollow is set.
  const Case kCases[] = {
      {.name = "existing", .file = path("a.log"), .noFollow = false, .opens = true},
      {"missing", path("missing.log"), false, false},
      {"link followed", path("link.log"), false, true},
      {"link refused", path("link.log"), true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto opened = OpenLogReadOnly(c.file, c.noFollow);
    EXPECT_EQ(opened.ok(), c.opens) << opened.errorText();
    if (!opened.ok()) continue;
    Log log = std::move(opened.value);
    EXPECT_EQ(Dump(log.Get(0).graph), "id(1)");
    // Add on a read-only log returns -1.
    EXPECT_EQ(log.Add(FromString("id 2")), -1);
  }
  EXPECT_FALSE(std::filesystem::exists(path("missing.log")));
  // The size is still one record, so none of the read-only opens wrote anything.
  EXPECT_EQ(std::filesystem::file_size(path("a.log")), FromString("id 1").Binary().size());
}

TEST_F(LogTest, InMemory) {
  // A default-constructed Log has no file. Add keeps the bytes in memory, and offsets count from
  // 0.
  Log log;
  Graph a = FromString("a"), b = FromString("b\n  c");
  EXPECT_EQ(log.Add(a), 0);
  EXPECT_EQ(log.Add(b), static_cast<int64_t>(a.Binary().size()));
  EXPECT_EQ(log.Add(Graph()), 0);
  EXPECT_EQ(log.bytes(), a.Binary() + b.Binary());
  Log::Record rec = log.Get(0);  // no file: the seek fails
  EXPECT_TRUE(rec.graph.isNull());
  EXPECT_EQ(rec.next, -1);
  EXPECT_TRUE(rec.error.has_value());
}

TEST_F(LogTest, RecordsTheBinaryFormCannotHoldAreNotWritten) {
  std::vector<std::string> lines;
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  Log log;
  Graph zero = Graph::New("_");
  // A value with an embedded zero byte cannot be written. The second case is a name starting with
  // byte 0x01.
  zero.Add("k").Add(std::string("a\0b", 3));
  EXPECT_EQ(log.Add(zero), -1);
  Graph leading = Graph::New("_");
  leading.Add("\x01k");
  EXPECT_EQ(log.Add(leading), -1);
  logging::SetSink({});
  EXPECT_EQ(log.bytes(), "");
  // Each refused record logs exactly one line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("record not written: value cannot be written in binary form: zero byte"),
            std::string::npos)
      << lines[0];
  // The refusals left the log empty, so the next record starts at 0.
  EXPECT_EQ(log.Add(FromString("ok")), 0);
}

TEST_F(LogTest, WriteFailureIsLoggedAndGivesNoOffset) {
  // Opening /dev/full succeeds, but every write to it fails. The test is skipped where the device
  // is absent.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::vector<std::string> lines;
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto opened = OpenLog("/dev/full");
  ASSERT_TRUE(opened.ok());
  int64_t offset = opened.value.Add(FromString("x"));
  logging::SetSink({});
  // A failed write returns -1 and logs one "write failed" line.
  EXPECT_EQ(offset, -1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("write failed"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace qarn
