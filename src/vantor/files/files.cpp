/*
 * Lists a directory below a server's working directory. confine refuses absolute paths, NUL bytes
 * and ".." steps by their text. It then resolves app_ and the target with canonical, which follows
 * symbolic links, and within checks that the result still lies under the root. List reads each
 * entry with lstat, sorts directories first and then by name, and adds one d or f node per entry;
 * TimeText writes the modification times.
 */
#include "vantor/files/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "qarn/guarded.h"
#include "qarn/logging.h"

namespace vantor::files {
namespace fs = std::filesystem;
namespace {

struct Entry {
  std::string name;
  bool dir = false;
  int64_t size = 0;
  std::string time;
};

// Whether `p` is `root` or lies below it; both canonical.
bool within(const fs::path& p, const fs::path& root) {
  // The match is component by component, not character by character: root /t/app holds /t/app/docs
  // but not /t/application.
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// The canonical directory for a requested path, or empty with the reason logged.
fs::path confine(const fs::path& app, const std::string& path) {
  if (path.empty()) return {};  // names no directory
  fs::path requested(path);
  // The C calls below would stop at a NUL byte and read a shorter path, so such a path is refused
  // outright.
  if (requested.is_absolute() || path.find('\0') != std::string::npos) {
    QLOG("Files.List: refused path", path);
    return {};
  }
  // Any ".." step is refused, even in "docs/..", which would stay inside.
  for (const fs::path& step : requested) {
    if (step == "..") {
      QLOG("Files.List: refused path", path);
      return {};
    }
  }
  std::error_code ec;
  // canonical fails for an app directory that is missing or empty, which lists nothing and logs no
  // refusal.
  fs::path root = fs::canonical(app, ec);
  if (ec) return {};
  fs::path dir = fs::canonical(root / requested, ec);
  if (ec) return {};  // missing or unreadable: null, as for any unreadable directory
  // canonical has already resolved links, so a link leading out fails here while a link to docs/b
  // passes.
  if (!within(dir, root)) {
    QLOG("Files.List: refused path", path);
    return {};
  }
  return dir;
}

void add(qarn::Graph& list, const Entry& e) {
  qarn::Graph n = list.Add(e.dir ? "d" : "f");
  n.Add("n").Add(e.name);
  n.Add("b").Add(e.size);
  n.Add("t").Add(e.time);
}

}  // namespace

std::string TimeText(int64_t seconds, int64_t frac) {
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return {};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // The fraction is printed as nine digits and its trailing zeros are dropped: 500000000 gives
  // ".500000000", then ".5". A zero fraction writes nothing.
  if (frac) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff is in seconds east of UTC: -10800 becomes -180 minutes and is written as " -0300 ".
  long off = tm.tm_gmtoff / 60;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", off < 0 ? '-' : '+', std::labs(off) / 60,
                std::labs(off) % 60);
  out += buf;
  out += tm.tm_zone ? tm.tm_zone : "";
  return out;
}

const qarn::MethodTable& Files::methods() const {
  static const qarn::MethodTable t(qarn::Guarded("Files", {
      qarn::Bind<&Files::List>("List"),
  }));
  return t;
}

qarn::Graph Files::List(const std::string& path) const {
  QLOG("Files.List", path);
  fs::path dir = confine(app_, path);
  if (dir.empty()) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  std::vector<Entry> entries;
  // increment with an error code reports a failed step in ec instead of throwing; ec is checked at
  // the top of the loop and again after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    const fs::directory_entry& de = *it;
    Entry e;
    e.name = de.path().filename().string();
    // What the entry itself is: a link to a directory lists as "f", as its own size.
    struct stat st;
    // lstat does not follow links. An entry that can't be stat'ed, such as one removed in the
    // meantime, is skipped.
    if (::lstat(de.path().c_str(), &st) != 0) continue;
    e.dir = S_ISDIR(st.st_mode);
    e.size = static_cast<int64_t>(st.st_size);
    e.time = TimeText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    entries.push_back(std::move(e));
  }
  if (ec) return {};
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.dir != b.dir ? a.dir : a.name < b.name;
  });
  qarn::Graph list = qarn::Graph::New();
  for (const Entry& e : entries) add(list, e);
  return list;
}

}  // namespace vantor::files
