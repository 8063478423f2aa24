/*
 * Tests the binary form at several points: the exact bytes the writer gives for tree shapes,
 * transparent nodes and value kinds; the level encoding at each width boundary; and what the
 * reader makes of cut, malformed, chunked and trailing input. Further tests read through streams
 * that hand out a few bytes at a time or fail, run random round trips, and check which graphs the
 * checked writer refuses. Trees are compared through Dump or Equals against graphs rooted at a
 * node valued "_", as the reader roots its results.
 */
#include "qarn/binary.h"

#include <random>

#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "qarn/text.h"

namespace qarn {
namespace {

using testing::Dump;

// Builds a byte string from ints, so 00 and bytes above 0x7F can be written without escapes.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

const std::string kHeader = bytes({0x01, 0x47, 0x00});

TEST(Binary, Writer) {
  Graph valueless = Graph::New();
  valueless.Add("x");
  Graph emptyText = Graph::New("");
  emptyText.Add("y").Add("z");
  Graph ref = Graph::New("target");
  ref.Add("first child");
  Graph kinds = Graph::New();
  kinds.Add(5);
  kinds.Add(true);
  kinds.Add(0.25);
  kinds.Add(Bytes{"b"});
  kinds.Add(Graph::New(Value(ref.ref())));  // a node reference writes the node's own value

  struct Case {
    const char* name;
    Graph in;
    std::string want;
  } cases[] = {
      {.name = "tree", .in = FromString("a\n  b\nc"),
       .want = kHeader + bytes({1, 'a', 0, 2, 'b', 0, 1, 'c', 0, 0})},
      {"no children", Graph::New("root"), kHeader + bytes({0})},
      {"root value not written", FromString("x"), kHeader + bytes({1, 'x', 0, 0})},
      {"value-less child is transparent", [&] {
         // A value-less root whose only child is itself value-less, so the grandchild x lands at
         // level 1.
         Graph g = Graph::New();
         g.Add(valueless);
         return g;
       }(), kHeader + bytes({1, 'x', 0, 0})},
      {"empty text is transparent", [&] {
         // Empty text counts as no value: y moves up to level 1 and z to level 2.
         Graph g = Graph::New();
         g.Add(emptyText);
         return g;
       }(), kHeader + bytes({1, 'y', 0, 2, 'z', 0, 0})},
      {"value kinds as their text", kinds,
       kHeader + bytes({1, '5', 0, 1, 't', 'r', 'u', 'e', 0, 1, '0', '.', '2', '5', 0, 1, 'b', 0,
                        1, 't', 'a', 'r', 'g', 'e', 't', 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.Binary(), c.want);
  }
  // A null graph writes nothing at all, not even the header.
  EXPECT_EQ(Graph().Binary(), "");
}

// The cases sit on each width boundary: 0x7F/0x80, 0x3FFF/0x4000, 0x1FFFFF/0x200000, and the
// largest four-byte level, 0xFFFFFFF.
TEST(Binary, Levels) {
  struct Case {
    uint32_t level;
    std::string want;
  } cases[] = {
      {.level = 0, .want = bytes({0x00})},
      {0x7F, bytes({0x7F})},
      {0x80, bytes({0x80, 0x80})},
      {200, bytes({0x80, 0xC8})},
      {0x3FFF, bytes({0xBF, 0xFF})},
      {0x4000, bytes({0xC0, 0x40, 0x00})},
      {0x1FFFFF, bytes({0xDF, 0xFF, 0xFF})},
      {0x200000, bytes({0xE0, 0x20, 0x00, 0x00})},
      {0xFFFFFFF, bytes({0xEF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::string out;
    AppendBinaryLevel(out, c.level);
    EXPECT_EQ(out, c.want);
  }

  // A chain 200 deep: its last entry carries the two-byte level, and reads back.
  Graph root = Graph::New();
  // g walks down the chain, so each new node is a child of the last one and the 200th n sits at
  // level 200.
  Graph g = root;
  for (int i = 1; i <= 200; ++i) g = g.Add("n");
  std::string rec = root.Binary();
  // The last five bytes are level 200 as 0x80 0xC8, the value n, its 00, and the record's end
  // byte.
  EXPECT_EQ(rec.substr(rec.size() - 5), bytes({0x80, 0xC8, 'n', 0, 0}));
  // The reader roots its result at a node valued "_", so the expected graph puts root's children
  // under such a node.
  Graph want = Graph::New("_");
  want.AddNodes(root);
  EXPECT_TRUE(FromBinary(rec).Equals(want));
}

TEST(Binary, Reader) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;  // nullptr: the result is null
  } cases[] = {
      {.name = "tree", .in = kHeader + bytes({1, 'a', 0, 2, 'b', 0, 1, 'c', 0, 0}), .want = "a(b) c"},
      {"no entries", kHeader + bytes({0}), ""},
      {"header only", kHeader, ""},
      {"missing header", bytes({1, 'a', 0, 0}), nullptr},
      {"wrong header", bytes({0x01, 0x48, 0x00, 0}), nullptr},
      {"cut header", bytes({0x01, 0x47}), nullptr},
      {"empty input", "", nullptr},
      {"cut inside a text value", kHeader + bytes({1, 'a', 0, 2, 'b', 'c'}), "a(bc)"},
      {"cut inside a level", kHeader + bytes({1, 'a', 0, 0x80}), "a"},
      {"lead byte 0xF0 ends the record", kHeader + bytes({1, 'a', 0, 0xF0, 1, 'b', 0, 0}), "a"},
      {"skipped generation is dropped", kHeader + bytes({1, 'a', 0, 3, 'x', 0, 1, 'b', 0, 0}),
       "a b"},
      {"empty text value", kHeader + bytes({1, 0, 2, 'x', 0, 0}), "\"\"(x)"},
      {"trailing bytes ignored", kHeader + bytes({1, 'a', 0, 0, 1, 'b', 0}), "a"},
      {"chunked value", kHeader + bytes({1, 0x01, 2, 'p', 'q', 0, 1, 'r', 0xFF, 1, 's', 0, 0}),
       "pqr s"},
      {"chunked value up to the end", kHeader + bytes({1, 0x01, 2, 'p', 'q'}), "pq"},
      {"chunked value cut in a chunk", kHeader + bytes({1, 0x01, 5, 'p', 'q'}), "pq"},
  };
  // In the chunked case, after 01 the lengths read 2 (p q), 0 (nothing), 1 (r), and then 0xFF
  // reads as -1 and ends the value, so the node holds pqr and s follows at level 1. In the
  // cut-level case, 0x80 needs one more byte, so number() gives -1 and only a remains.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = FromBinary(c.in);
    if (c.want == nullptr) {
      EXPECT_TRUE(g.isNull());
      continue;
    }
    ASSERT_FALSE(g.isNull());
    EXPECT_EQ(g.ThisString(), "_");
    EXPECT_EQ(Dump(g), c.want);
  }

  // A chunked value reads back as Bytes, not as text.
  Graph chunked = FromBinary(kHeader + bytes({1, 0x01, 2, 'p', 'q', 0, 1, 'r', 0xFF, 0}));
  ASSERT_EQ(chunked.Len(), 1);
  EXPECT_TRUE(SameValue(chunked.GetAt(0).This(), Value(Bytes{"pqr"})));

  // Chunk lengths use the level form: two, three and four bytes.
  for (uint32_t len : {200u, 0x4000u, 0x200000u}) {
    SCOPED_TRACE(len);
    // Each record is 01, a length in the level form, that many v bytes, then 0xFF to end the
    // chunks and 00 to end the record.
    std::string rec = kHeader + bytes({1, 0x01});
    AppendBinaryLevel(rec, len);
    rec.append(len, 'v');
    rec += bytes({0xFF, 0});
    Graph g = FromBinary(rec);
    ASSERT_EQ(g.Len(), 1);
    EXPECT_EQ(g.GetAt(0).This().textView().size(), len);
  }
}

// Hands out its input a few bytes per read, like a socket.
class TrickleReader : public ByteReader {
 public:
  // Returns at most step_ bytes per call, and 0 once data_ is used up.
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

class FailingReader : public ByteReader {
 public:
  // The first read hands out up to n bytes of data; every later read fails.
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return Error{"i/o timeout"};
    done_ = true;
    size_t take = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), take);
    return take;
  }

 private:
  std::string data_;
  bool done_ = false;
};

TEST(Binary, StreamsAndRecordSequences) {
  std::string one = FromString("a\n  b").Binary();
  std::string two = FromString("c").Binary();

  // A step of 1 makes every byte of the record need its own refill.
  TrickleReader trickle(one, 1);
  EXPECT_EQ(Dump(FromBinaryReader(trickle)), "a(b)");

  // One parser reads records one after another and counts what each consumed.
  TrickleReader both(one + two, 3);
  // The default buffer size equals kBinaryBufferSize, so FromBinaryReader below reuses r. The
  // record one is 10 bytes, and fills of 3 bring in bytes 9 to 11, so the first two bytes of two
  // are already buffered when the first parse ends.
  BufferedReader r(both);
  binParser p(r);
  EXPECT_EQ(Dump(p.parse()), "a(b)");
  EXPECT_TRUE(p.ended());
  // n counts bytes consumed (10 for one), not the bytes the buffer read beyond them.
  EXPECT_EQ(p.n(), static_cast<int64_t>(one.size()));
  EXPECT_EQ(Dump(FromBinaryReader(r)), "c");  // a big enough buffered reader is used as is
  binParser q(r);
  // The input is used up: the header is missing, nothing is consumed, and the last byte read is
  // -1.
  EXPECT_TRUE(q.parse().isNull());
  EXPECT_EQ(q.n(), 0);
  EXPECT_EQ(q.last(), -1);

  // A failing source ends the record; the failure is kept.
  FailingReader failing(kHeader + bytes({1, 'a', 0, 1, 'b'}));
  // The first read gives the whole input, and the fill needed after b fails. So b is kept as a
  // cut-off text, and the error stays on the reader.
  BufferedReader fr(failing);
  binParser fp(fr);
  EXPECT_EQ(Dump(fp.parse()), "a b");
  EXPECT_FALSE(fp.ended());
  ASSERT_TRUE(fr.error().has_value());
  EXPECT_EQ(fr.error()->text, "i/o timeout");
}

// Random trees whose values hold no 00 byte and do not begin with 01 read back the same.
TEST(Binary, RoundTrip) {
  // A fixed seed makes the 200 rounds the same on every run.
  std::mt19937 rng(42);
  auto value = [&] {
    // Bytes range from 1 to 255, so no value holds a 00; a leading 01 is replaced just below.
    std::uniform_int_distribution<int> len(1, 12), byte(1, 255);
    std::string s(static_cast<size_t>(len(rng)), ' ');
    for (char& c : s) c = static_cast<char>(byte(rng));
    if (s[0] == 0x01) s[0] = 'x';
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Graph want = Graph::New("_");
    std::vector<Graph> nodes{want};
    std::uniform_int_distribution<int> count(0, 60);
    for (int i = count(rng); i > 0; --i) {
      // Each new node goes under a node picked from all those made so far, giving random depth and
      // breadth.
      std::uniform_int_distribution<size_t> pick(0, nodes.size() - 1);
      nodes.push_back(nodes[pick(rng)].Add(value()));
    }
    // want is rooted at "_" as the reader's result is, so the two compare directly.
    Graph got = FromBinary(want.Binary());
    ASSERT_TRUE(got.Equals(want)) << Dump(got) << "\n" << Dump(want);
  }
}

TEST(Binary, CheckedFormRefusesWhatDoesNotReadBack) {
  // A root whose child k holds the value under test at level 2.
  auto leaf = [](std::string v) {
    Graph g = Graph::New("_");
    g.Add("k").Add(Value(std::move(v)));
    return g;
  };
  auto chain = [](int levels) {
    Graph root = Graph::New("_");
    Graph cur = root;
    for (int i = 0; i < levels; ++i) cur = cur.Add("n");
    return root;
  };
  struct Case {
    const char* what;
    Graph g;
    std::string error;  // empty: written, and read back equal
  } cases[] = {
      {.what = "plain", .g = leaf("text"), .error = ""},
      {"high bytes", leaf("\xff\x02\x7f"), ""},
      {"byte 01 inside", leaf("a\x01"), ""},
      {"zero byte", leaf(std::string("a\0b", 3)), "value cannot be written in binary form: zero byte"},
      {"leading 01", leaf("\x01rest"), "value cannot be written in binary form: leading byte 0x01"},
      {"as deep as the cap", chain(kMaxDepth), ""},
      {"deeper than the cap", chain(kMaxDepth + 1), "graph too deep to be written in binary form"},
      {"empty", Graph::New("_"), ""},
  };
  // A refused graph must also be one the plain writer fails to round-trip, and an accepted one
  // must match the plain form byte for byte and read back equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::string> r = c.g.CheckedBinary();
    EXPECT_EQ(r.errorText(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.value, c.g.Binary());
      EXPECT_TRUE(FromBinary(r.value).Equals(c.g));
    } else {
      EXPECT_FALSE(FromBinary(c.g.Binary()).Equals(c.g)) << "the plain form loses it";
    }
  }
  // A null graph gives an empty string with no error.
  EXPECT_EQ(Graph().CheckedBinary().value, "");
}

}  // namespace
}  // namespace qarn
