/*
 * Exercises the store through its public calls against a log in a temporary folder. Saves must
 * fill in ids, revision ids, codes and times, Update must merge where Add replaces, and tombstones
 * must remove index entries. Reopening, cutting or corrupting the file is checked by comparing
 * query answers and raw file bytes.
 */
#include "vantor/divore/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qarn/text.h"
#include "qarn/testing.h"

namespace divore {
namespace {

using qarn::testing::Record;
using qarn::testing::TempDir;
using qarn::testing::Titles;

// Uses EXPECT, not ASSERT, so a failed open returns null and each caller must still check the
// pointer.
std::shared_ptr<Db> open(const std::string& file, Options o = {}) {
  auto db = Open(file, std::move(o));
  EXPECT_TRUE(db.ok()) << db.errorText();
  return db.ok() ? db.value : nullptr;
}

// The form hexUUID gives: exactly 32 lower-case hex digits.
bool isHexId(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string fileBytes(const std::string& path) {
  std::string s;
  qarn::ReadFile(path, &s);
  return s;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  // Truncates and writes raw bytes, so a test can shorten or extend the log between openings.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(Save, NewEventGetsIdUidAndTheNextCode) {
  TempDir dir;
  auto db = open(dir.file("a.log"));
  ASSERT_TRUE(db);
  // This node brings its own id, so its x0 of 41 is kept and becomes the highest code; the next
  // new event's code is then 42.
  ASSERT_FALSE(db->Add(Record({{"id", "n0"}, {"y", "a"}, {"x0", "41"}, {"x1", "old"}})));
  // The code replaces one that the caller gave.
  qarn::Graph r = Record({{"y", "e"}, {"x0", "7"}, {"x1", "Pump fails"}});
  ASSERT_FALSE(db->Add(r));
  EXPECT_TRUE(isHexId(r.Node("id").String())) << r.Node("id").String();
  EXPECT_TRUE(isHexId(r.Node("uid").String()));
  EXPECT_NE(r.Node("id").String(), r.Node("uid").String());
  EXPECT_EQ(r.Node("x0").String(), "42");
  EXPECT_GT(r.Node("time").Int64(), 1600000000);
  // A millisecond clock would give at least 1.6e12, above 2^40 (about 1.1e12), so the two bounds
  // together accept only seconds.
  EXPECT_LT(r.Node("time").Int64(), int64_t{1} << 40);  // seconds, not milliseconds
  qarn::Graph back = db->GetId(r.Node("id").String());
  EXPECT_EQ(back.Node("x0").String(), "42");
  EXPECT_EQ(back.Node("x1").String(), "Pump fails");
}

TEST(Save, OtherKindsTakeTheNormalisedTitleAsCode) {
  TempDir dir;
  auto db = open(dir.file("a.log"));
  struct Case {
    const char* y;
    const char* x0;
    const char* x1;
    const char* want;
  } cases[] = {
      {.y = "c", .x0 = "", .x1 = "Élan vital!", .want = "elan_vital"},
      {"c", "own", "Élan vital!", "own"},
      {"c", "", "", ""},
      {"⊃", "", "A link", "a_link"},
  };
  // Kinds c and ⊃ are not in needsCode, so x0 comes from normalize: an empty title leaves it empty
  // and a given code is kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x1);
    qarn::Graph r = Record({{"y", c.y}, {"x0", c.x0}, {"x1", c.x1}});
    ASSERT_FALSE(db->Add(r));
    EXPECT_EQ(db->GetId(r.Node("id").String()).Node("x0").String(), c.want);
  }
}

TEST(Save, UpdateKeepsLeftOutFieldsAddDropsThem) {
  TempDir dir;
  auto db = open(dir.file("a.log"));
  qarn::Graph r = Record({{"id", "n1"}, {"y", "c"}, {"x1", "First"}, {"doc", "text"}});
  ASSERT_FALSE(db->Add(r));
  std::string uid1 = r.Node("uid").String();
  // Update brings the stored y and doc back in; the later Add does not merge, so both vanish from
  // the live revision.
  ASSERT_FALSE(db->Update(Record({{"id", "n1"}, {"x1", "Second"}})));
  qarn::Graph g = db->GetId("n1");
  EXPECT_EQ(g.Node("x1").String(), "Second");
  EXPECT_EQ(g.Node("doc").String(), "text");
  EXPECT_EQ(g.Node("y").String(), "c");
  ASSERT_FALSE(db->Add(Record({{"id", "n1"}, {"x1", "Third"}})));
  g = db->GetId("n1");
  EXPECT_EQ(g.Node("x1").String(), "Third");
  EXPECT_FALSE(g.Node("doc"));
  // The first revision stays reachable by its revision id.
  EXPECT_EQ(db->GetId(uid1).Node("x1").String(), "First");
  // A record's previous revision leaves the value tables.
  EXPECT_EQ(Titles(db->Query("select * where y=='c'")), "");
  EXPECT_EQ(Titles(db->Query("select * where x1=='Third'")), "Third");
  EXPECT_EQ(Titles(db->Query("select * where x1=='First'")), "");
}

TEST(Save, Failures) {
  TempDir dir;
  auto db = open(dir.file("a.log"));
  struct Case {
    const char* name;
    Status status;
    const char* want;
  } cases[] = {
      {.name = "add null", .status = db->Add(qarn::Graph{}),
       .want = "empty object or missing fields"},
      {"add empty", db->Add(qarn::Graph::New()), "empty object or missing fields"},
      {"update empty", db->Update(qarn::Graph::New()), "empty object or missing fields"},
      {"tombstone null", db->_delete(qarn::Graph{}), "empty object"},
      {"tombstone empty", db->_delete(qarn::Graph::New()), "empty object"},
      {"tombstone without id", db->_delete(Record({{"x1", "a"}})), "missing id field"},
  };
  // Every status was computed, in order, while the array was built; none of these refused calls
  // may have written to the log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.status.has_value());
    EXPECT_EQ(c.status->text, c.want);
  }
  EXPECT_EQ(fileBytes(dir.file("a.log")), "");
  // A record without id passed to Delete is no error.
  EXPECT_FALSE(db->Delete(Record({{"x1", "a"}})));
  EXPECT_FALSE(db->Delete(qarn::Graph{}));
  EXPECT_EQ(fileBytes(dir.file("a.log")), "");
}

TEST(Save, FailingRandomSourceSavesNothing) {
  TempDir dir;
  bool fail = false;
  Options o;
  o.random = [&fail](unsigned char* b, size_t n) {
    // A fixed byte pattern, so ids stay predictable; setting the flag later makes the same source
    // fail.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i);
    return !fail;
  };
  auto db = open(dir.file("a.log"), o);
  // This save has an id, so it uses the source only for its uid.
  ASSERT_FALSE(db->Add(Record({{"id", "n1"}, {"x1", "A"}})));
  std::string before = fileBytes(dir.file("a.log"));
  fail = true;
  struct Case {
    const char* name;
    qarn::Graph record;
  } cases[] = {
      {.name = "new node", .record = Record({{"x1", "B"}})},
      {"new revision", Record({{"id", "n1"}, {"x1", "C"}})},
  };
  // A new node fails at its id and a new revision at its uid; both leave the file and the live
  // revision untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = db->Add(c.record);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->text, "cannot make an id: the random source failed");
  }
  EXPECT_EQ(fileBytes(dir.file("a.log")), before);
  EXPECT_EQ(db->GetId("n1").Node("x1").String(), "A");
  // No empty id was ever saved, so looking one up finds nothing.
  EXPECT_FALSE(db->GetId(""));
  EXPECT_EQ(hexUUID([](unsigned char*, size_t) { return false; }), "");
  EXPECT_EQ(hexUUID([](unsigned char* b, size_t n) {
              for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(0xa0 + i);
              return true;
            }),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

TEST(Save, ValuesTheLogCannotHoldAreRefused) {
  TempDir dir;
  auto db = open(dir.file("a.log"));
  qarn::Graph zero = Record({{"x1", "A"}});
  zero.Add("doc").Add(std::string("a\0b", 3));
  qarn::Graph chunk = Record({{"x1", "B"}});
  // The bad value sits two levels under doc, yet the error names doc.
  chunk.Add("doc").Add("d").Add("\x01x");
  for (const qarn::Graph& r : {zero, chunk}) {
    Status s = db->Add(r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->text, "field doc holds a value the record log cannot store");
  }
  EXPECT_EQ(fileBytes(dir.file("a.log")), "");
}

TEST(Delete, TombstoneHidesTheNodeButNotItsRevisions) {
  TempDir dir;
  auto db = open(dir.file("a.log"));
  qarn::Graph r = Record({{"id", "n1"}, {"y", "a"}, {"x1", "A"}});
  ASSERT_FALSE(db->Add(r));
  std::string uid = r.Node("uid").String();
  // The tombstone hides the node, but the revision stays in the log and still answers to its uid.
  ASSERT_FALSE(db->_delete(r));
  EXPECT_FALSE(db->GetId("n1"));
  EXPECT_EQ(db->GetId(uid).Node("x1").String(), "A");
  EXPECT_EQ(Titles(db->Query("select * where y=='a'")), "");
  // Saving the id again starts a new node.
  ASSERT_FALSE(db->Update(Record({{"id", "n1"}, {"x1", "B"}})));
  EXPECT_EQ(db->GetId("n1").Node("x1").String(), "B");
  EXPECT_FALSE(db->GetId("n1").Node("y"));
}

TEST(Delete, APartialCopyStillRemovesTheLiveEntries) {
  TempDir dir;
  auto db = open(dir.file("a.log"));
  ASSERT_FALSE(db->Add(Record({{"id", "n1"}, {"y", "a"}, {"x1", "A"}, {"tags", "done x"}})));
  // Only the id is given; the entries of y, x1 and each tag word are found through the live
  // revision read back from the log.
  ASSERT_FALSE(db->Delete(Record({{"id", "n1"}})));
  for (const char* q : {"select * where y=='a'", "select * where x1=='A'",
                        "select * where tags=='x'", "select * where id=='n1'"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(db->Query(q).Len(), 0);
  }
}

TEST(Delete, TombstonesTheLinksEndingAtTheNode) {
  TempDir dir;
  auto db = open(dir.file("a.log"));
  ASSERT_FALSE(db->Add(Record({{"id", "p"}, {"x1", "P"}})));
  ASSERT_FALSE(db->Add(Record({{"id", "c"}, {"x1", "C"}})));
  // l1 ends at c through out, l2 starts at c through in; only l1 is tombstoned along with c.
  ASSERT_FALSE(db->Add(Record({{"id", "l1"}, {"y", "∋"}, {"in", "p"}, {"out", "c"}})));
  ASSERT_FALSE(db->Add(Record({{"id", "l2"}, {"y", "∋"}, {"in", "c"}, {"out", "p"}})));
  ASSERT_FALSE(db->Delete(db->GetId("c")));
  EXPECT_FALSE(db->GetId("c"));
  EXPECT_FALSE(db->GetId("l1"));
  EXPECT_TRUE(db->GetId("l2"));
  EXPECT_TRUE(db->GetId("p"));
}

// Answers that a reopened log must give again.
std::vector<std::string> answers(Db& db, const std::vector<std::string>& ids) {
  // Query results and GetId texts as plain strings, compared whole after reopening.
  std::vector<std::string> out;
  for (const char* q : {"select * where y=='a'", "select * where y=='e' order x1",
                        "select * where tags=='done'", "select * where x0=='102'",
                        "select * from links.out where y=='∋' && in=='p' order x1",
                        "select * where x1=='Renamed' || x1=='C'"}) {
    out.push_back(q + std::string(" -> ") + db.Query(q).Text());
  }
  for (const std::string& id : ids) out.push_back(id + " -> " + db.GetId(id).Text());
  return out;
}

TEST(Open, AReopenedLogGivesTheSameAnswers) {
  TempDir dir;
  std::string file = dir.file("a.log");
  std::vector<std::string> before, ids;
  {
    auto db = open(file);
    // p has an id and its own code 100; the action and the two events then take 101, 102 and 103,
    // and the link takes none.
    std::vector<qarn::Graph> saved = {
        Record({{"id", "p"}, {"y", "c"}, {"x1", "P"}, {"x0", "100"}}),
        Record({{"y", "a"}, {"x1", "Act"}, {"tags", "done"}}),
        Record({{"y", "e"}, {"x1", "Ev"}}),
        Record({{"y", "e"}, {"x1", "C"}}),
        Record({{"y", "∋"}, {"in", "p"}, {"out", "x"}}),
    };
    for (qarn::Graph& r : saved) ASSERT_FALSE(db->Add(r));
    for (qarn::Graph& r : saved) ids.push_back(r.Node("id").String());
    // The action's first revision id, which the later Update supersedes but GetId must still
    // reach.
    ids.push_back(saved[1].Node("uid").String());
    // A link to the event, a revision and a tombstone.
    std::string ev = ids[2];
    ASSERT_FALSE(db->Add(Record({{"y", "∋"}, {"in", "p"}, {"out", ev.c_str()}})));
    // The merge brings back y and the code 101, so the y=='a' answer shows Renamed.
    ASSERT_FALSE(db->Update(Record({{"id", ids[1].c_str()}, {"x1", "Renamed"}, {"tags", "later"}})));
    ASSERT_FALSE(db->Delete(db->GetId(ids[3])));
    before = answers(*db, ids);
  }
  EXPECT_NE(before[0].find("Renamed"), std::string::npos);
  EXPECT_NE(before[4].find("_link"), std::string::npos);
  auto db = open(file);
  EXPECT_EQ(answers(*db, ids), before);
  // Codes go on after the highest code seen before.
  qarn::Graph r = Record({{"y", "m"}, {"x1", "Next"}});
  ASSERT_FALSE(db->Add(r));
  // 104, not 103: the code of the tombstoned event C is not handed out again after reopening.
  EXPECT_EQ(r.Node("x0").String(), "104");
}

TEST(Open, ACutLastRecordIsDroppedAndLaterSavesStayReadable) {
  struct Case {
    const char* name;
    size_t cut;         // bytes taken off the end
    std::string added;  // bytes added at the end
  } cases[] = {
      {.name = "cut inside a value", .cut = 5, .added = ""},
      {"cut after the header", 0, std::string("\x01\x47\x00", 3)},
      {"two header bytes", 0, std::string("\x01\x47", 2)},
      {"zero tail", 0, std::string(700, '\0')},
      {"record without end byte", 1, ""},
  };
  // Cases with cut add a third record n3 and then take bytes off its end; the others append bytes
  // after n2. Either way reopening must bring the file back to whole.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = dir.file("a.log");
    size_t whole;
    {
      auto db = open(file);
      ASSERT_FALSE(db->Add(Record({{"id", "n1"}, {"x1", "A"}})));
      ASSERT_FALSE(db->Add(Record({{"id", "n2"}, {"x1", "B"}})));
      whole = fileBytes(file).size();
      if (c.cut) {
        ASSERT_FALSE(db->Add(Record({{"id", "n3"}, {"x1", "C"}})));
      }
    }
    std::string bytes = fileBytes(file);
    writeBytes(file, bytes.substr(0, bytes.size() - c.cut) + c.added);
    {
      auto db = open(file);
      ASSERT_TRUE(db);
      // Opening cut the broken tail off the file itself, not only skipped it.
      EXPECT_EQ(fileBytes(file).size(), whole);
      EXPECT_EQ(db->GetId("n2").Node("x1").String(), "B");
      EXPECT_FALSE(db->GetId("n3"));
      // n4 is appended right after n2, and the final reopening must read both n1 and n4.
      ASSERT_FALSE(db->Add(Record({{"id", "n4"}, {"x1", "D"}})));
    }
    auto db = open(file);
    EXPECT_EQ(db->GetId("n1").Node("x1").String(), "A");
    EXPECT_EQ(db->GetId("n4").Node("x1").String(), "D");
  }
}

TEST(Open, AnUnreadableRecordBeforeTheEndFailsAndChangesNothing) {
  TempDir dir;
  std::string file = dir.file("a.log");
  {
    auto db = open(file);
    ASSERT_FALSE(db->Add(Record({{"id", "n1"}, {"x1", "A"}})));
  }
  std::string first = fileBytes(file);
  // The garbage starts right after the first record, so that is the failing offset; the second
  // copy means the bad bytes are not the tail.
  std::string bytes = first + "garbage" + first;
  writeBytes(file, bytes);
  auto db = Open(file);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.errorText(), "log " + file + ": no readable record at offset " +
                                std::to_string(first.size()));
  // The file keeps every byte, the garbage included.
  EXPECT_EQ(fileBytes(file), bytes);
}

TEST(Open, AFolderIsNoLog) {
  TempDir dir;
  // Neither a directory nor a path under a missing folder opens as a log.
  EXPECT_FALSE(Open(dir.path()).ok());
  EXPECT_FALSE(Open(dir.file("missing/a.log")).ok());
}

TEST(Db, SavesAndQueriesFromSeveralThreads) {
  TempDir dir;
  auto db = open(dir.file("a.log"));
  std::vector<std::thread> threads;
  // 4 threads × 8 saves give 32 new actions without ids, each of which takes a code.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&db] {
      for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(db->Add(Record({{"y", "a"}, {"x1", "A"}})));
        db->Query("select * where y=='a'");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  qarn::Graph all = db->Query("select * where y=='a'");
  ASSERT_EQ(all.Len(), 32);
  // Every save took its own code.
  std::set<int64_t> codes;
  for (const qarn::Graph& r : all.Out()) codes.insert(r.Node("x0").Int64());
  // Codes 1 to 32 with no duplicate show that each save read the counter and indexed its record
  // without another save in between.
  EXPECT_EQ(codes.size(), 32u);
  EXPECT_EQ(*codes.begin(), 1);
  EXPECT_EQ(*codes.rbegin(), 32);
}

TEST(Db, MethodsByName) {
  TempDir dir;
  auto db = open(dir.file("a.log"));
  struct Case {
    const char* name;
    bool fromDocuments;
  } cases[] = {{.name = "GetId", .fromDocuments = true}, {"Query", true}, {"Add", false}, {"Update", false},
               {"Delete", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GetId and Query must be callable from documents; the three writers must carry the
    // notFromDocuments mark.
    const qarn::Method* m = db->methods().find(c.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(!m->notFromDocuments, c.fromDocuments);
  }
  EXPECT_EQ(db->File(), dir.file("a.log"));
}

}  // namespace
}  // namespace divore
