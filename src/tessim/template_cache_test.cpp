/*
 * Tests the template cache: one compile per path and source, and a replaced entry when the source
 * changes. It checks separate entries per tree and least-recently-used eviction by count and
 * bytes. It also checks that nothing is stored at zero capacity or for a source that is too big,
 * and that renders stay correct with eight threads sharing one cache.
 */
#include "tessim/internal/template_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qarn/template.h"
#include "qarn/text.h"

namespace tessim::internal {
namespace {

std::string render(const qarn::Graph& tmpl, std::string_view context) {
  return qarn::Process(tmpl, qarn::FromString(context)).value;
}

TEST(TemplateCache, CompilesOncePerSource) {
  TemplateCache c;
  int tree = 0;
  // A null tree stands for files on disk; &tree below stands for a compiled-in tree.
  qarn::Graph first = c.Get(nullptr, "/app/a.htm", "<$x>");
  EXPECT_TRUE(c.Get(nullptr, "/app/a.htm", "<$x>").same(first));
  EXPECT_EQ(render(first, "x 1"), "<1>");

  // The file changed: compiled anew, and the entry replaced.
  qarn::Graph changed = c.Get(nullptr, "/app/a.htm", "[$x]");
  EXPECT_FALSE(changed.same(first));
  EXPECT_EQ(render(changed, "x 1"), "[1]");
  EXPECT_EQ(c.size(), 1u);

  // The same path in a compiled-in tree is another file.
  EXPECT_FALSE(c.Get(&tree, "/app/a.htm", "[$x]").same(changed));
  EXPECT_EQ(c.size(), 2u);
}

TEST(TemplateCache, BoundedByEntriesAndBytes) {
  TemplateCache c(2, 100);
  qarn::Graph a = c.Get(nullptr, "a", "a");
  qarn::Graph b = c.Get(nullptr, "b", "b");
  EXPECT_TRUE(c.Get(nullptr, "a", "a").same(a));  // a used last, so b goes first
  c.Get(nullptr, "c", "c");
  EXPECT_EQ(c.size(), 2u);
  EXPECT_TRUE(c.Get(nullptr, "a", "a").same(a));
  EXPECT_FALSE(c.Get(nullptr, "b", "b").same(b));

  c.Get(nullptr, "big", std::string(80, 'x'));  // 80 + 1 + 1 bytes: room for one small one
  EXPECT_LE(c.size(), 2u);
  std::string tooBig(101, 'x');
  // 101 bytes exceed the 100-byte limit, so each Get compiles anew and the two graphs differ.
  EXPECT_FALSE(c.Get(nullptr, "huge", tooBig).same(c.Get(nullptr, "huge", tooBig)));

  // Capacity 0 empties the cache at once and stops any later storing.
  c.SetCapacity(0, 100);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_FALSE(c.Get(nullptr, "a", "a").same(c.Get(nullptr, "a", "a")));
}

TEST(TemplateCache, SharedByConcurrentRequests) {
  TemplateCache c(8, 1 << 20);  // fewer entries than files: hits, misses and evictions
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Twelve files share eight entries; each thread checks that the render matches its file's
        // source.
        int f = (i * 7 + t) % 12;
        std::string source = "<$x>" + std::to_string(f);
        if (render(c.Get(nullptr, "f" + std::to_string(f), source), "x 1") != "<1>" + std::to_string(f)) {
          ++wrong[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
  EXPECT_LE(c.size(), 8u);
}

}  // namespace
}  // namespace tessim::internal
