/*
 * Tests packing a node and the tree below it into a gzip-compressed tar package, and unpacking
 * such packages back into a store. Packages are read back with the package's own tar reader and
 * record parser, and hostile or broken input is built by hand as ustar blocks and gzip streams.
 * The PackTest fixture points the store's attachments at an app folder with a file subfolder; Pack
 * reads files from there and Unpack writes them there. Each test builds records with AddNode, then
 * checks the entries, the records, the files on disk, the log and the revision counts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "qarn/binary.h"
#include "qarn/calls.h"
#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/archive.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

namespace fs = std::filesystem;
using qarn::Graph;
using testing::FileBytes;
using testing::LogCapture;
using testing::Record;

// Opens in binary mode and truncates, so bytes such as NUL or 0x89 are written unchanged and an
// existing file is replaced.
void writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Entry {
  std::string name;
  std::string data;
};

// The entries of a package, read back with the package reader.
std::vector<Entry> entries(std::string_view package) {
  // Stops at the first entry that fails or at the reader's end. A failure is also recorded as a
  // test failure, so a damaged package cannot pass as a short one.
  std::vector<Entry> out;
  internal::TarReader r(package, PackageLimits{});
  internal::TarEntry e;
  for (;;) {
    auto more = r.next(&e);
    EXPECT_TRUE(more.ok()) << more.errorText();
    if (!more.ok() || !more.value) break;
    auto d = r.data();
    EXPECT_TRUE(d.ok()) << d.errorText();
    out.push_back({e.name, d.value});
  }
  return out;
}

// The records of a "tree" entry.
std::vector<Graph> records(std::string_view tree) {
  // The parser returns an empty Graph when the input is used up, and that ends the loop.
  std::vector<Graph> out;
  qarn::BufferedReader r(tree);
  qarn::binParser p(r);
  while (Graph g = p.parse()) out.push_back(g);
  return out;
}

// One ustar header block, with the checksum the format asks for.
std::string tarHeader(std::string_view name, char type, int64_t size,
                      std::string_view linkName = {}) {
  // The fields sit at fixed ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime
  // 136, checksum 148, type 156, link name 157, magic 257. Names and link names longer than 100
  // bytes are cut.
  std::string h(512, '\0');
  auto put = [&](size_t at, std::string_view s) { h.replace(at, s.size(), s); };
  put(0, name.substr(0, 100));
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  char octal[16];
  // The size is 11 octal digits, so a size of 9 is written as 00000000011. Even 3 << 30 fits,
  // since 11 octal digits reach above 8.5e9.
  snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  put(124, octal);
  put(136, "00000000000");
  h[156] = type;
  put(157, linkName.substr(0, 100));
  put(257, std::string_view("ustar\0" "00", 8));
  // The checksum is the byte sum with its own eight bytes counted as blanks. It is then written as
  // six octal digits and a NUL, which leaves the eighth byte a blank.
  put(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  snprintf(octal, sizeof octal, "%06o", sum);
  put(148, std::string_view(octal, 7));
  return h;
}

// A tar member: header, data and padding to the block size.
std::string tarMember(std::string_view name, std::string_view data, char type = '0',
                      std::string_view linkName = {}) {
  std::string m = tarHeader(name, type, static_cast<int64_t>(data.size()), linkName);
  m += data;
  // Pads to the next 512-byte boundary: 9 bytes of data get 503 NULs, and 512 bytes get none
  // because of the outer modulo.
  m.append((512 - data.size() % 512) % 512, '\0');
  return m;
}

// Two zero blocks mark the end of a tar archive.
std::string tarEnd() { return std::string(1024, '\0'); }

// Uses the package comment unless told otherwise, so a test can also build a package without it. A
// failed compression fails the test.
std::string gzip(std::string_view data, std::string_view comment = internal::kPackComment) {
  auto gz = internal::gzipWithHeader(data, "x.gz", comment, 0);
  EXPECT_TRUE(gz.ok()) << gz.errorText();
  return gz.value;
}

class PackTest : public testing::StoreTest {
 protected:
  // Unpacked files land under app_/file, so each test can inspect that folder directly.
  void SetUp() override {
    StoreTest::SetUp();
    app_ = dir_.path() + "/app";
    fs::create_directories(app_ + "/file");
    db_->SetAttachDir(app_);
  }

  // A second store, empty, with attachments in its own app folder.
  std::shared_ptr<Db> otherStore() {
    other_ = dir_.path() + "/other";
    fs::create_directories(other_ + "/app");
    EXPECT_EQ(CreateDb(other_, ""), "Empty database " + other_ + "/empty.db created");
    auto db = Open(other_ + "/empty.db");
    EXPECT_TRUE(db.ok());
    db.value->SetAttachDir(other_ + "/app");
    return db.value;
  }

  // Files in a folder, sorted, blank-separated.
  static std::string listing(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : " ") + n;
    return s;
  }

  std::string app_;
  std::string other_;
};

TEST_F(PackTest, APackageHoldsTheNodeItsComponentsAndTheFilesItsDocumentsShow) {
  writeFile(app_ + "/file/pic.png", "PNG bytes");
  writeFile(app_ + "/file/note.txt", "a note");
  std::string pump = AddNode(Record(
      {{"x1", "Pump"}, {"y", "m"}, {"in", "1"},
       {"doc", "![p](/file/pic.png) and <img src = \"/file/note.txt\"> and [again](/file/pic.png)"}}));
  std::string seal = AddNode(Record({{"x1", "Seal"}, {"y", "m"}}));
  std::string link = AddNode(Record({{"y", "∋"}, {"in", pump.c_str()}, {"out", seal.c_str()}}));
  // The clock is in milliseconds; the gzip header stores whole seconds, so 1700000000123 becomes
  // 1700000000.
  db_->SetClock([] { return int64_t{1700000000123}; });

  std::string package = PackageView(*db_).Pack(pump).data;
  ASSERT_FALSE(package.empty());

  // The gzip header carries the name, the comment and the time of packing.
  z_stream z{};
  // A window bits value of 16 + 15 makes zlib expect a gzip wrapper with a 32 KiB window. One
  // inflate call into a 64 KiB buffer is enough to fill the header of this small package.
  ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  char name[64] = {}, comment[64] = {};
  gz_header h{};
  h.name = reinterpret_cast<Bytef*>(name);
  h.name_max = sizeof name;
  h.comment = reinterpret_cast<Bytef*>(comment);
  h.comm_max = sizeof comment;
  ASSERT_EQ(inflateGetHeader(&z, &h), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(package.data());
  z.avail_in = static_cast<uInt>(package.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_NO_FLUSH);
  inflateEnd(&z);
  EXPECT_EQ(h.done, 1);
  EXPECT_EQ(std::string(name), pump + ".gz");
  EXPECT_EQ(std::string(comment), "QPACK-V1");
  EXPECT_EQ(h.time, 1700000000u);

  // The tree first, then the files in the order the document shows them, repeated.
  std::vector<Entry> e = entries(package);
  // Four entries, because the document points at pic.png twice and at note.txt once. Each
  // reference adds its own entry, in document order.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].name, "tree");
  EXPECT_EQ(e[1].name, "/file/pic.png");
  EXPECT_EQ(e[2].name, "/file/pic.png");
  EXPECT_EQ(e[3].name, "/file/note.txt");
  EXPECT_EQ(e[1].data, "PNG bytes");
  EXPECT_EQ(e[3].data, "a note");

  // The node, its link and its component; not the root that its in field names.
  std::vector<Graph> recs = records(e[0].data);
  // Only the node, its link and the component are packed. The root that pump's in field names is
  // not.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Node("id").String(), pump);
  EXPECT_EQ(recs[1].Node("id").String(), link);
  EXPECT_EQ(recs[2].Node("id").String(), seal);
  EXPECT_EQ(recs[0].Node("doc").String(), recordView().GetId(pump).Node("doc").String());
}

TEST_F(PackTest, TypeLinksNameTheTypeByItsCodePathAndParentsComeAlongBelowTheStart) {
  std::string types = AddNode(Record({{"x0", "types"}, {"x1", "Types"}, {"y", "i"}, {"in", "1"}}));
  std::string pumpType =
      AddNode(Record({{"x0", "pump"}, {"x1", "Pump"}, {"y", "m"}, {"in", types.c_str()}}));
  std::string top = AddNode(Record({{"x1", "Plant"}, {"y", "m"}}));
  std::string part = AddNode(Record({{"x1", "Part"}, {"y", "m"}}));
  std::string other = AddNode(Record({{"x1", "Other parent"}, {"y", "m"}}));
  AddNode(Record({{"y", "∋"}, {"in", top.c_str()}, {"out", part.c_str()}}));
  AddNode(Record({{"y", "∋"}, {"in", other.c_str()}, {"out", part.c_str()}}));
  AddNode(Record({{"y", "⊃"}, {"in", pumpType.c_str()}, {"out", part.c_str()}}));
  // The start's own parent link is left out.
  AddNode(Record({{"y", "-"}, {"in", "1"}, {"out", top.c_str()}}));

  std::vector<Entry> e = entries(PackageView(*db_).Pack(top).data);
  ASSERT_FALSE(e.empty());
  std::vector<std::string> seen;
  for (const Graph& r : records(e[0].data)) {
    std::string y = r.Node("y").String();
    if (y == "⊃") {
      // A type link's in field is no longer an id but "path:" followed by the type's code path.
      // This lets it resolve in another store.
      EXPECT_EQ(r.Node("in").String(), "path:/home/types/pump");
      // Columns of current that the link record lacks come along empty.
      EXPECT_TRUE(r.Node("x1"));
      seen.push_back("type link");
    } else {
      seen.push_back(r.Node("x1").String().empty() ? y : r.Node("x1").String());
    }
  }
  // Part's second parent comes along with its link, but nothing above it does.
  EXPECT_EQ(seen, (std::vector<std::string>{"Plant", "∋", "Part", "∋", "Other parent",
                                            "type link"}));
}

TEST_F(PackTest, RoundTripIntoAnotherStoreAndIntoTheSameOne) {
  writeFile(app_ + "/file/pic.png", std::string("\x89PNG\0\x01\x02", 7));
  std::string pump = AddNode(Record({{"x1", "Pump"}, {"y", "m"}, {"doc", "![](/file/pic.png)"}}));
  std::string seal = AddNode(Record({{"x1", "Seal \"quoted\" \\ text"}, {"y", "m"}}));
  AddNode(Record({{"y", "∋"}, {"in", pump.c_str()}, {"out", seal.c_str()}}));
  qarn::Bytes package = PackageView(*db_).Pack(pump);

  auto other = otherStore();
  PackageView(*other).Unpack(package.data);
  EXPECT_EQ(RecordView(*other).GetId(pump).Node("x1").String(), "Pump");
  EXPECT_EQ(RecordView(*other).GetId(seal).Node("x1").String(), "Seal \"quoted\" \\ text");
  // The link is found by the same in id, so ids survive the trip into a store that never had them.
  EXPECT_EQ(RecordView(*other).Query("select id from current where \"in\" = ?1 and y = '∋'", {{pump}}).Len(), 1);
  EXPECT_EQ(FileBytes(other_ + "/app/file/pic.png"), std::string("\x89PNG\0\x01\x02", 7));
  struct stat st;
  ASSERT_EQ(stat((other_ + "/app/file/pic.png").c_str(), &st), 0);
  // Unpacked files get mode 0644 whatever mode they had before.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(listing(other_ + "/app/file"), "pic.png");  // no temporary file left
  EXPECT_TRUE(other->Close().ok());

  // Into the store it came from: a new revision of every node in it.
  int64_t before = Count("select count(*) from id");
  PackageView(*db_).Unpack(package.data);
  // Unpacking into the source store adds a revision of each of the three packed records, so pump
  // now has two.
  EXPECT_EQ(Count("select count(*) from id") - before, 3);
  EXPECT_EQ(Count("select count(*) from id where id = '" + pump + "'"), 2);
}

TEST_F(PackTest, CyclesEndTheWalkAndOddFilesAreLeftOut) {
  std::string a = AddNode(Record({{"x1", "A"}, {"doc", "[x](/file/link.txt) [y](/file/missing.txt) "
                                                         "[z](/file/big.bin) [w](/file/ok.txt)"}}));
  std::string b = AddNode(Record({{"x1", "B"}}));
  AddNode(Record({{"y", "∋"}, {"in", a.c_str()}, {"out", b.c_str()}}));
  AddNode(Record({{"y", "∋"}, {"in", b.c_str()}, {"out", a.c_str()}}));
  writeFile(dir_.path() + "/secret.txt", "secret");
  ASSERT_EQ(symlink((dir_.path() + "/secret.txt").c_str(), (app_ + "/file/link.txt").c_str()), 0);
  writeFile(app_ + "/file/big.bin", std::string(5000, 'x'));
  writeFile(app_ + "/file/ok.txt", "ok");
  // The first limit caps a single entry and the second caps the whole inflated stream. big.bin's
  // 5000 bytes exceed the 4000 entry cap.
  db_->SetPackageLimits({4000, 1 << 20});

  LogCapture log;
  std::vector<Entry> e = entries(PackageView(*db_).Pack(a).data);
  ASSERT_EQ(e.size(), 2u);
  // The cycle a to b to a ends the walk after four records: a, b and their two links. Meanwhile
  // the symlink, the missing file and the oversized file are left out.
  EXPECT_EQ(records(e[0].data).size(), 4u);
  EXPECT_EQ(e[1].name, "/file/ok.txt");
  EXPECT_TRUE(log.contains("big.bin is too large for a package"));
}

TEST_F(PackTest, HostileEntriesAreSkipped) {
  const std::string outside = dir_.path() + "/escaped.txt";
  struct Case {
    const char* what;
    std::string member;
  };
  const Case cases[] = {
      {.what = "dot-dot below file", .member = tarMember("/file/../escaped.txt", "x")},
      {"dot-dot out of the folder", tarMember("/file/../../escaped.txt", "x")},
      {"absolute path", tarMember(outside, "x")},
      {"relative path", tarMember("file/rel.txt", "x")},
      {"other folder", tarMember("/other/x.txt", "x")},
      {"two segments", tarMember("/file/sub/x.txt", "x")},
      {"empty name", tarMember("/file/", "")},
      {"dot-dot name", tarMember("/file/..", "x")},
      {"symbolic link", tarMember("/file/link.txt", "", '2', "/etc/passwd")},
      {"hard link", tarMember("/file/hard.txt", "", '1', "/file/ok.txt")},
      {"directory", tarMember("/file/dir", "", '5')},
      {"tree as a link", tarMember("tree", "", '2', "/etc/passwd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is removed before each case, so the listing shows only what this unpack wrote.
    fs::remove_all(app_ + "/file");
    LogCapture log;
    int64_t before = Count("select count(*) from id");
    // Each hostile member is followed by a valid one, which checks that a skip does not abort the
    // rest of the package.
    PackageView(*db_).Unpack(gzip(c.member + tarMember("/file/ok.txt", "fine") + tarEnd()));
    EXPECT_TRUE(log.contains("skipped"));
    EXPECT_EQ(listing(app_ + "/file"), "ok.txt");
    EXPECT_EQ(listing(app_), "file");
    EXPECT_FALSE(fs::exists(outside));
    // No case carries a usable tree, so the revision count must not move.
    EXPECT_EQ(Count("select count(*) from id"), before);
  }
}

TEST_F(PackTest, BrokenStreamsAndOversizedEntries) {
  std::string pump = AddNode(Record({{"x1", "Pump"}, {"y", "m"}}));
  // A tree entry holding one record: pump's id with x1 set to "Unpacked".
  std::string tree = qarn::FromString("id " + pump + "\nx1 Unpacked\n").Binary();
  std::string good = tarMember("tree", tree) + tarMember("/file/a.txt", "a") + tarEnd();
  std::string package = gzip(good);
  std::string broken = package;
  // Flipping one byte in the middle damages the deflate data, and zlib reports the error.
  broken[broken.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string data;
    const char* logged;
    bool saved;
  };
  const Case cases[] = {
      {.what = "no gzip", .data = good, .logged = "not a gzip stream", .saved = false},
      {"empty", "", "not a gzip stream", false},
      {"cut in the header", package.substr(0, 12), "unexpected end", false},
      {"cut in the tree", package.substr(0, package.size() / 3), "unexpected end", false},
      {"damaged", broken, "gzip:", false},
      {"no tar inside", gzip(std::string(2000, 'z')), "Unpack:", false},
      {"declared far past the total", gzip(tarHeader("/file/huge", '0', int64_t{3} << 30)),
       "package too large", false},
      {"declared past the entry cap", gzip(tarHeader("/file/huge", '0', int64_t{300} << 20)),
       "is too large", false},
      {"record cut off", gzip(tarMember("tree", tree.substr(0, tree.size() - 1)) + tarEnd()),
       "cut off", false},
      // Nothing asks for the comment: a package without it is read.
      {"without comment", gzip(good, ""), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app_ + "/file");
    LogCapture log;
    PackageView(*db_).Unpack(c.data);
    // An empty expected string means the log is not checked for that case.
    if (*c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    EXPECT_EQ(recordView().GetId(pump).Node("x1").String(), c.saved ? "Unpacked" : "Pump");
    EXPECT_EQ(fs::exists(app_ + "/file/a.txt"), c.saved);
    // After a case that saved, pump is set back to "Pump" so that the next case starts from the
    // same record.
    if (c.saved) AddNode(Record({{"id", pump.c_str()}, {"x1", "Pump"}, {"y", "m"}}));
  }
}

TEST_F(PackTest, LimitsAgainstInflatedBombs) {
  db_->SetPackageLimits({1000, 8000});
  std::string zeros(2000, '\0');
  LogCapture log;
  // An entry past its cap is skipped; the next one is still read.
  PackageView(*db_).Unpack(
      gzip(tarMember("/file/big", zeros) + tarMember("/file/b", "b") + tarEnd()));
  // The 2000-byte entry exceeds the 1000-byte cap and is skipped, yet b after it is written.
  EXPECT_TRUE(log.contains("\"/file/big\" is too large"));
  EXPECT_EQ(listing(app_ + "/file"), "b");

  // The whole inflated stream is capped, whatever each entry holds.
  std::string many;
  // Each member stays under the entry cap. Twelve members, each 512 header bytes plus 900 data
  // bytes padded to 1024, exceed the 8000-byte total long before f11.
  for (int i = 0; i < 12; ++i) many += tarMember("/file/f" + std::to_string(i), zeros.substr(0, 900));
  PackageView(*db_).Unpack(gzip(many + tarEnd()));
  EXPECT_TRUE(log.contains("package too large"));
  EXPECT_FALSE(fs::exists(app_ + "/file/f11"));
}

TEST_F(PackTest, TemplatesCallPackAndUnpackByName) {
  std::string pump = AddNode(Record({{"x1", "Pump"}}));
  const qarn::Method* pack = db_->methods().find("Pack");
  const qarn::Method* unpack = db_->methods().find("Unpack");
  ASSERT_TRUE(pack && unpack);
  // Pack may be called from documents but Unpack may not.
  EXPECT_FALSE(pack->notFromDocuments);
  EXPECT_TRUE(unpack->notFromDocuments);

  std::vector<qarn::Value> args{qarn::Value(pump)};
  auto bytes = qarn::CallMethod(*db_, *pack, args);
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(bytes.value.isBytes());
  // Pack's bytes go straight back into Unpack.
  std::vector<qarn::Value> back{qarn::Value(pump), bytes.value, qarn::Value(false)};
  ASSERT_TRUE(qarn::CallMethod(*db_, *unpack, back).ok());
  // Two revisions of pump show that the unpack saved the packed record again.
  EXPECT_EQ(Count("select count(*) from id where id = '" + pump + "'"), 2);
}

}  // namespace
}  // namespace divore2
