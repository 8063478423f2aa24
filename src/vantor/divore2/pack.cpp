// Subtree packages (the bytes are described in internal/archive.h): Pack collects a node,
// what is linked below it and the files their documents show; Unpack saves the nodes
// through the ordinary save path and writes the files below AttachDir.
#include <errno.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "qarn/binary.h"
#include "qarn/log.h"
#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/archive.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"

namespace divore2 {

using internal::Connection;
using qarn::Graph;

namespace {

constexpr std::string_view kTree = "tree";
constexpr std::string_view kFilePrefix = "/file/";
// Header, padding and a pax header per tar entry, at most.
constexpr int64_t kEntryOverhead = 2048;

// The files a document shows: every link or image target, then every HTML source.
void addFileNames(std::string_view doc, std::vector<std::string>& names) {
  static const RE2 target(R"(\]\(/file/(\w+.\w+))");
  static const RE2 source(R"(src\s*=\s*"/file/(\w+.\w+))");
  for (const RE2* re : {&target, &source}) {
    re2::StringPiece in(doc.data(), doc.size());
    std::string name;
    while (RE2::FindAndConsume(&in, *re, &name)) names.push_back(name);
  }
}

// The name of an entry "/file/<name>" whose name is one path segment; else empty.
std::string_view attachmentName(std::string_view entry) {
  if (!entry.starts_with(kFilePrefix)) return {};
  std::string_view name = entry.substr(kFilePrefix.size());
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return {};
  return name;
}

// The bytes of a regular file, or nothing (missing, unreadable, a link or no plain file).
// A file larger than `cap` gives nothing and sets *tooLarge.
std::optional<std::string> readAttachment(const std::string& path, int64_t cap, bool* tooLarge) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size > cap) {
      *tooLarge = true;
    } else {
      std::string bytes(static_cast<size_t>(st.st_size), '\0');
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // A file that shrank while read is taken as it was read.
      bytes.resize(done);
      out = std::move(bytes);
    }
  }
  close(fd);
  return out;
}

}  // namespace

qarn::Bytes PackageView::Pack(std::string_view startId) {
  // Collection in depth-first order without recursion: a task collects a node, or appends
  // a type link, which is never followed.
  struct Task {
    std::string id;
    Graph typeLink;
  };
  qarn::Log log;
  std::vector<std::string> files;
  const std::string start(startId);
  // One read: the package is one snapshot of the store, and a failed read makes none.
  bool complete = s_->read(
      [&](Connection& c) {
        if (!internal::getId(c, start)) {
          QLOG("Pack:", start, "not found");
          return false;
        }
        std::unordered_set<std::string> collected;
        std::vector<Task> stack{{start, {}}};
        std::vector<Task> next;
        while (!stack.empty()) {
          Task t = std::move(stack.back());
          stack.pop_back();
          if (t.typeLink) {
            std::string path = RecordView(db_).Path(t.typeLink.Node("in").String());
            t.typeLink.NodeSet("in", "path:" + path);
            log.Add(t.typeLink);
            continue;
          }
          if (t.id.empty() || !collected.insert(t.id).second) continue;
          Graph rec = internal::getId(c, t.id);
          log.Add(rec);
          addFileNames(rec.Node("doc").String(), files);

          next.clear();
          auto below = internal::selectTexts(c, "select id, out from current where \"in\" = ?1",
                                             {t.id});
          if (!below.ok()) return false;
          for (const auto& row : below.value.rows) {
            next.push_back({row[0], {}});
            if (!row[1].empty()) next.push_back({row[1], {}});
          }
          Graph above = RecordView(db_).Query("select * from current where out = ?1", {{t.id}});
          for (const Graph& r : above.Out()) {
            if (r.Node("y").String() == "⊃") {
              next.push_back({{}, r});
            } else if (t.id != start) {
              next.push_back({r.Node("id").String(), {}});
              std::string in = r.Node("in").String();
              if (!in.empty()) next.push_back({std::move(in), {}});
            }
          }
          for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
        }
        return true;
      },
      [&](const std::string& e) {
        QLOG("Pack:", start, e);
        return false;
      });
  if (!complete) return {};

  const std::string& tree = log.bytes();
  if (static_cast<int64_t>(tree.size()) > limits_.entry) {
    QLOG("Pack:", startId, "the nodes are too large for a package");
    return {};
  }
  internal::GzipWriter gz(start + ".gz", internal::kPackComment, s_->nowMs() / 1000);
  internal::TarWriter tar(gz);
  if (qarn::Status e = tar.add(kTree, tree); !e.ok()) {
    QLOG("Pack:", e.errorText());
    return {};
  }
  int64_t total = 2 * kEntryOverhead + static_cast<int64_t>(tree.size());
  for (const std::string& name : files) {
    std::string path = attachDir_ + "/file/" + name;
    bool tooLarge = false;
    auto bytes = readAttachment(path, limits_.entry, &tooLarge);
    int64_t size = bytes ? static_cast<int64_t>(bytes->size()) : 0;
    if (tooLarge || total + kEntryOverhead + size > limits_.total) {
      QLOG("Pack:", path, "is too large for a package");
      continue;
    }
    if (!bytes) continue;
    total += kEntryOverhead + size;
    if (qarn::Status e = tar.add(std::string(kFilePrefix) + name, *bytes); !e.ok()) {
      // The archive cannot be trusted after a half-written entry.
      QLOG("Pack:", e.errorText());
      return {};
    }
  }
  if (qarn::Status e = tar.finish(); !e.ok()) {
    QLOG("Pack:", e.errorText());
    return {};
  }
  auto out = gz.finish();
  if (!out.ok()) {
    QLOG("Pack:", out.errorText());
    return {};
  }
  return qarn::Bytes{std::move(out.value)};
}

void PackageView::Unpack(std::string_view data) {
  if (!internal::isGzip(data)) {
    QLOG("Unpack: not a gzip stream");
    return;
  }
  if (qarn::Status e = internal::checkGzip(data, limits_.total); !e.ok()) {
    QLOG("Unpack:", e.errorText());
    return;
  }
  // The whole package is read before anything is saved: a broken one saves nothing, and
  // its files are written only after its records were saved together.
  internal::TarReader tar(data, limits_);
  internal::TarEntry e;
  std::vector<std::string> trees;
  std::vector<std::pair<std::string, std::string>> files;
  for (;;) {
    auto more = tar.next(&e);
    if (!more.ok()) {
      QLOG("Unpack:", more.errorText());
      return;
    }
    if (!more.value) break;
    const bool isTree = e.name == kTree;
    std::string_view name = attachmentName(e.name);
    if (!e.regular || (!isTree && name.empty())) {
      QLOGF("Unpack: entry %q skipped", e.name);
      continue;
    }
    if (e.size > limits_.entry) {
      QLOGF("Unpack: entry %q is too large", e.name);
      continue;
    }
    auto bytes = tar.data();
    if (!bytes.ok()) {
      QLOG("Unpack:", bytes.errorText());
      return;
    }
    if (isTree) {
      trees.push_back(std::move(bytes.value));
    } else {
      files.emplace_back(name, std::move(bytes.value));
    }
  }
  auto saved = db_.Together([&]() -> Status {
    for (const std::string& tree : trees)
      if (qarn::Status e = saveRecords(tree); !e.ok()) return e;
    return std::nullopt;
  });
  if (!saved.ok()) {
    QLOG("Unpack: nothing saved:", saved.errorText());
    return;
  }
  for (const auto& [name, bytes] : files) writeAttachment(name, bytes);
}

Status PackageView::saveRecords(std::string_view tree) {
  qarn::BufferedReader r(tree);
  qarn::binParser p(r);
  for (;;) {
    Graph rec = p.parse();
    if (!rec) return std::nullopt;
    // A record without its end byte lost fields: saving it would cut the node.
    if (!p.ended()) {
      QLOG("Unpack: the last record is cut off");
      return qarn::Error{"the last record is cut off"};
    }
    if (qarn::Status e = db_.Add(rec); !e.ok()) {
      QLOG("Unpack:", rec.Node("id").String(), "not saved:", e.errorText());
      return e;
    }
  }
}

void PackageView::writeAttachment(std::string_view name, std::string_view data) {
  const std::string dir = attachDir_ + "/file";
  const std::string path = dir + "/" + std::string(name);
  auto fail = [](const char* step, const std::string& file) {
    QLOG("Unpack:", step, file, std::generic_category().message(errno));
  };
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot make", dir);
  // Written beside and renamed into place: a failure never leaves half a file behind, and
  // a link at the name is replaced, not followed.
  std::string tmp = dir + "/.unpack-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot write", path);
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return;
  fail("cannot write", path);
  unlink(tmp.c_str());
}

PackageView::PackageView(Db& db) : View(db), attachDir_(db.attachDir_), limits_(db.limits_) {}

void PackageView::Unpack(std::string_view, const qarn::Value& data, bool) {
  Unpack(data.textView());
}

}  // namespace divore2
