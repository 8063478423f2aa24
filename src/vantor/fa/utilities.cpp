// Short hashes and the small utilities of the pages.
#include <malloc.h>

#include <mutex>
#include <random>

#include "qarn/logging.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"
#include "vantor/normalize/normalize.h"

namespace vantor::fa {
namespace {

constexpr size_t kShortHash = 7;

// The process-wide generator; callers from many requests take turns.
struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{std::random_device{}()};
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

std::string FA::HashHeader(const std::string& s) const {
  return s.size() > kShortHash ? s.substr(0, kShortHash) : s;
}

std::string FA::HashTrailer(const std::string& s) const {
  return s.size() > kShortHash ? s.substr(kShortHash) : std::string();
}

std::string FA::Type(qarn::Graph) const { return "*qarn.Graph"; }

std::string FA::Config(qarn::Graph g) const { return g.Text(); }

std::string FA::RandomString(int64_t n) const {
  std::string out;
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  Generator& g = generator();
  std::lock_guard lock(g.mu);
  for (char& c : out) c = kLetters[pick(g.engine)];
  return out;
}

qarn::Graph FA::MemoryInfo() const {
  QLOG("MemoryInfo requested");
  struct mallinfo2 mi = mallinfo2();
  // What the allocator holds from the system (its arenas and mapped blocks), and what of
  // that is handed out.
  uint64_t total = mi.arena + mi.hblkhd;
  uint64_t heap = mi.uordblks + mi.hblkhd;
  qarn::Graph g = qarn::Graph::New("Memory");
  g.Add("Total").Add(total);
  g.Add("Heap").Add(heap);
  return g;
}

std::string FA::Normalize(const std::string& s) const { return normalize::Normalize(s); }

namespace internal {

std::vector<qarn::Method> utilityMethods() {
  return {
      qarn::Bind<&FA::HashHeader>("HashHeader"),
      qarn::Bind<&FA::HashTrailer>("HashTrailer"),
      qarn::Bind<&FA::Type>("Type"),
      qarn::Bind<&FA::Config>("Config"),
      qarn::Bind<&FA::RandomString>("RandomString"),
      qarn::Bind<&FA::MemoryInfo>("MemoryInfo"),
      qarn::Bind<&FA::Normalize>("Normalize"),
  };
}

}  // namespace internal
}  // namespace vantor::fa
