#include "vantor/sqlite/internal/shared_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vantor::sqlite::internal {

namespace {

constexpr const char* kName = "qd-shared-map";
// The map grows by this much at a time: a few calls for a store of a hundred megabytes.
constexpr int64_t kStep = int64_t{4} << 20;
// The pages of the map the process holds are its own in the count of its memory, however
// much of them the kernel's cache of the file holds anyway: past this many bytes handed out
// since the last release, the map is released (its pages read from that cache again when
// used). A burst of sixteen heavy pages at 10,000 items held 145 MB of it without the
// bound, 100 MB with it (the kernel maps some pages around each one asked for).
constexpr int64_t kResidentBytes = int64_t{64} << 20;
constexpr int64_t kPage = 4096;

int64_t roundUp(int64_t n) { return (n + kStep - 1) / kStep * kStep; }

// The map of one file, shared by its connections.
struct FileMap {
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;  // for growing the map
  char* base = nullptr;
  int64_t reserved = 0;
  std::atomic<int64_t> mapped{0};  // bytes from base mapped to the file
  int handles = 0;                 // connections attached, under registryMu
  std::mutex growMu;
  // The pages handed out since the last release, a bit each, and their count.
  std::unique_ptr<std::atomic<uint64_t>[]> touched;
  std::atomic<int64_t> touchedPages{0};
  std::mutex releaseMu;
};

// Drops the process's page table entries of the map. The marks go first: a page handed out
// meanwhile is counted again, not lost from the count.
void release(FileMap* m) {
  std::unique_lock<std::mutex> g(m->releaseMu, std::try_to_lock);
  if (!g) return;  // another thread releases it now
  const int64_t words = m->reserved / kPage / 64;
  for (int64_t w = 0; w < words; ++w) m->touched[w].store(0, std::memory_order_relaxed);
  m->touchedPages.store(0, std::memory_order_relaxed);
  ::madvise(m->base, static_cast<size_t>(m->mapped.load(std::memory_order_acquire)), MADV_DONTNEED);
}

// Counts the pages of [offset, offset + amount) handed out; releases the map past the bound.
void touch(FileMap* m, int64_t offset, int64_t amount) {
  for (int64_t page = offset / kPage; page <= (offset + amount - 1) / kPage; ++page) {
    std::atomic<uint64_t>& word = m->touched[page / 64];
    const uint64_t bit = uint64_t{1} << (page % 64);
    if (word.load(std::memory_order_relaxed) & bit) continue;
    if (word.fetch_or(bit, std::memory_order_relaxed) & bit) continue;
    if (m->touchedPages.fetch_add(1, std::memory_order_relaxed) + 1 > kResidentBytes / kPage) release(m);
  }
}

std::mutex registryMu;
std::vector<FileMap*>& registry() {
  static auto* maps = new std::vector<FileMap*>();  // lives as long as SQLite may call in
  return *maps;
}

struct File {
  sqlite3_file base;   // first: SQLite sees this
  sqlite3_file* real;  // the default layer's file
  const char* path;    // the database's name, valid until close
  bool mainDb;
  bool identified;  // dev and ino are those of the file the default layer opened
  bool noMap;       // no map could be attached: reads as before
  dev_t dev;
  ino_t ino;
  FileMap* map;   // attached on the first fetch
  int64_t limit;  // PRAGMA mmap_size
  int64_t size;   // what may be handed out; -1: to be looked up
};

File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return file(f)->real; }
sqlite3_vfs* below() { return sqlite3_vfs_find(nullptr); }

bool attach(File* p) {
  std::lock_guard<std::mutex> g(registryMu);
  for (FileMap* m : registry()) {
    if (m->dev == p->dev && m->ino == p->ino) {
      ++m->handles;
      p->map = m;
      return true;
    }
  }
  // The connection's file is known by its identity at open; a file put in its place since
  // is another one.
  const int fd = ::open(p->path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != p->dev || st.st_ino != p->ino) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const int64_t reserved = roundUp(p->limit);
  void* base = ::mmap(nullptr, static_cast<size_t>(reserved), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  auto* m = new FileMap();
  m->touched.reset(new std::atomic<uint64_t>[static_cast<size_t>(reserved / kPage / 64)]());
  m->dev = p->dev;
  m->ino = p->ino;
  m->fd = fd;
  m->base = static_cast<char*>(base);
  m->reserved = reserved;
  m->handles = 1;
  registry().push_back(m);
  p->map = m;
  return true;
}

void detach(FileMap* m) {
  std::lock_guard<std::mutex> g(registryMu);
  if (--m->handles > 0) return;
  auto& maps = registry();
  for (auto it = maps.begin(); it != maps.end(); ++it) {
    if (*it == m) {
      maps.erase(it);
      break;
    }
  }
  ::munmap(m->base, static_cast<size_t>(m->reserved));
  ::close(m->fd);
  delete m;
}

// Maps the file up to `size` (rounded up, within the reserve); the part mapped before stays
// where it is.
void grow(FileMap* m, int64_t size) {
  std::lock_guard<std::mutex> g(m->growMu);
  const int64_t from = m->mapped.load(std::memory_order_relaxed);
  const int64_t to = std::min(m->reserved, roundUp(size));
  if (to <= from) return;
  void* at = ::mmap(m->base + from, static_cast<size_t>(to - from), PROT_READ,
                    MAP_SHARED | MAP_FIXED, m->fd, static_cast<off_t>(from));
  if (at == MAP_FAILED) {
    // MAP_FIXED may have taken the range before failing: reserve it again.
    ::mmap(m->base + from, static_cast<size_t>(to - from), PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return;
  }
  m->mapped.store(to, std::memory_order_release);
}

bool lookUpSize(File* p) {
  struct stat st {};
  if (::fstat(p->map->fd, &st) != 0) return false;
  p->size = st.st_size;
  return true;
}

int fileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  File* p = file(f);
  if (!p->mainDb || p->limit <= 0 || p->noMap || !p->identified) return SQLITE_OK;
  if (!p->map && !attach(p)) {
    p->noMap = true;
    return SQLITE_OK;
  }
  const int64_t end = offset + amount;
  if (end > p->limit) return SQLITE_OK;
  // A page past the size seen last is one the pager knows of: the file grew since.
  if ((p->size < 0 || end > p->size) && !lookUpSize(p)) return SQLITE_OK;
  if (end > p->size) return SQLITE_OK;
  FileMap* m = p->map;
  if (end > m->mapped.load(std::memory_order_acquire)) {
    grow(m, p->size);
    if (end > m->mapped.load(std::memory_order_acquire)) return SQLITE_OK;
  }
  touch(m, offset, amount);
  *out = m->base + offset;
  return SQLITE_OK;
}

int fileUnfetch(sqlite3_file* f, sqlite3_int64, void* page) {
  // Without a page: the file may have changed, its size is looked up again.
  if (!page) file(f)->size = -1;
  return SQLITE_OK;
}

int fileRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  File* p = file(f);
  // What the pager reads past its fetches (the first page, overflow pages) comes from the
  // map too, within the same bounds.
  if (p->map && p->size >= 0 && offset + amount <= p->size &&
      offset + amount <= p->map->mapped.load(std::memory_order_acquire)) {
    touch(p->map, offset, amount);
    std::memcpy(buffer, p->map->base + offset, static_cast<size_t>(amount));
    return SQLITE_OK;
  }
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}

int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  File* p = file(f);
  if (p->size > size) p->size = size;
  return real(f)->pMethods->xTruncate(real(f), size);
}

int fileControl(sqlite3_file* f, int op, void* arg) {
  File* p = file(f);
  if (p->mainDb) {
    switch (op) {
      case SQLITE_FCNTL_MMAP_SIZE: {
        // The limit is the pager's; the layer below never maps the file.
        auto* limit = static_cast<sqlite3_int64*>(arg);
        const sqlite3_int64 asked = *limit;
        *limit = p->limit;
        if (asked >= 0) p->limit = p->map ? std::min<int64_t>(asked, p->map->reserved) : asked;
        return SQLITE_OK;
      }
      case kReleaseMapOp:
        if (p->map) release(p->map);
        return SQLITE_OK;
      case kMappedBytesOp:
        *static_cast<int64_t*>(arg) = p->map ? p->map->mapped.load(std::memory_order_acquire) : 0;
        return SQLITE_OK;
      default: break;
    }
  }
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int fileClose(sqlite3_file* f) {
  File* p = file(f);
  const int rc = real(f)->pMethods->xClose(real(f));
  sqlite3_free(p->real);
  if (p->map) detach(p->map);
  return rc;
}

const sqlite3_io_methods* methods() {
  static const sqlite3_io_methods m = [] {
    sqlite3_io_methods io{};
    io.iVersion = 3;
    io.xClose = &fileClose;
    io.xRead = &fileRead;
    io.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    io.xTruncate = &fileTruncate;
    io.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
    io.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    io.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    io.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    io.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    io.xFileControl = &fileControl;
    io.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    io.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    io.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
    };
    io.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    io.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    io.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
      return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
    };
    io.xFetch = &fileFetch;
    io.xUnfetch = &fileUnfetch;
    return io;
  }();
  return &m;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  File* p = file(f);
  std::memset(p, 0, sizeof(File));
  p->size = -1;
  sqlite3_vfs* vfs = below();
  p->real = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
  if (!p->real) return SQLITE_NOMEM;
  std::memset(p->real, 0, static_cast<size_t>(vfs->szOsFile));
  p->mainDb = (flags & SQLITE_OPEN_MAIN_DB) && name;
  // The file the layer below opens is the one the name named before and after it.
  struct stat before {}, after {};
  const bool seen = p->mainDb && ::stat(name, &before) == 0;
  int rc = vfs->xOpen(vfs, name, p->real, flags, outFlags);
  if (rc != SQLITE_OK || !p->real->pMethods) {
    // SQLite closes a file whose methods are set even when the open failed.
    if (p->real->pMethods) p->real->pMethods->xClose(p->real);
    sqlite3_free(p->real);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  if (seen && ::stat(name, &after) == 0 && sameFile(before, after)) {
    p->identified = true;
    p->dev = after.st_dev;
    p->ino = after.st_ino;
  }
  p->path = name;
  p->base.pMethods = methods();
  return SQLITE_OK;
}

}  // namespace

const char* SharedMapVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    static sqlite3_vfs vfs = *below();
    vfs.iVersion = std::min(vfs.iVersion, 3);
    vfs.zName = kName;
    vfs.pNext = nullptr;
    vfs.pAppData = nullptr;
    vfs.szOsFile = static_cast<int>(sizeof(File));
    vfs.xOpen = &vfsOpen;
    // The rest is the default layer's, whichever it is when called (a test's fault layer
    // may be put over it later).
    vfs.xDelete = [](sqlite3_vfs*, const char* name, int syncDir) {
      return below()->xDelete(below(), name, syncDir);
    };
    vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
      return below()->xAccess(below(), name, flags, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
      return below()->xFullPathname(below(), name, n, out);
    };
    vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) {
      return below()->xRandomness(below(), n, out);
    };
    vfs.xSleep = [](sqlite3_vfs*, int us) { return below()->xSleep(below(), us); };
    vfs.xCurrentTime = [](sqlite3_vfs*, double* t) { return below()->xCurrentTime(below(), t); };
    vfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
      return below()->xGetLastError(below(), n, out);
    };
    if (vfs.iVersion >= 2 && vfs.xCurrentTimeInt64) {
      vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* t) {
        return below()->xCurrentTimeInt64(below(), t);
      };
    }
    // The loadable-extension and system-call hooks ignore their first argument: as copied.
    sqlite3_vfs_register(&vfs, 0);
  });
  return kName;
}

}  // namespace vantor::sqlite::internal
