// One page request through the page handler (session, R, resolution, compile, render) on a
// page tree on disk, with a template file of about 20 KB of ordinary markup; the baseline is
// the same request with the cache of compiled templates switched off, in the same run. No
// network: the handler is called directly.
#include <benchmark/benchmark.h>

#include <string>

#include "main.h"
#include "qarn/text.h"
#include "site.h"
#include "tessim/internal/template_cache.h"

namespace {

std::string markupPage() {
  std::string t = "<main class=\"container-fluid px-4\">\n";
  while (t.size() < 20 * 1024) {
    t += "<div class=\"card shadow-sm mb-3\">\n  <div class=\"card-header d-flex "
         "justify-content-between align-items-center bg-light\">\n    <h5 class=\"mb-0\">"
         "$title</h5>\n    <a class=\"btn btn-sm btn-outline-secondary\" "
         "href=\"/edit/${R.id}/\">Edit</a>\n  </div>\n  <div class=\"card-body\">\n"
         "    <table class=\"table table-sm table-hover align-middle mb-0\">\n"
         "      <thead><tr><th scope=\"col\">Item</th><th scope=\"col\">Event</th>"
         "<th scope=\"col\">Action</th></tr></thead>\n      <tbody>\n"
         "$for(e,rows)        <tr><td>$e[0]</td><td class=\"text-muted small\">$user</td></tr>\n"
         "$end      </tbody>\n    </table>\n  </div>\n</div>\n";
  }
  return t + "</main>\n";
}

struct Site {
  bench::TempDir dir{"page-bench"};
  // One visitor: the first request makes the session, the others reuse it.
  bench::PageSite pages{bench::withFiles(dir.path, {{"page.htm", markupPage()}}), qarn::Graph::New(),
                        qarn::FromString("title Pump\nrows\n  a\n  b\n  c"), "/page.htm"};
};

void page(benchmark::State& state, bool cached) {
  static Site site;
  auto& cache = tessim::internal::PageTemplates();
  cache.SetCapacity(cached ? 512 : 0, size_t{64} << 20);
  size_t bytes = 0;
  for (auto _ : state) {
    tessim::HttpResponse w = site.pages.get("/page.htm");
    if (w.status != 200) state.SkipWithError("page not rendered");
    bytes = w.body.size();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_PageUncached(benchmark::State& state) { page(state, false); }
BENCHMARK(BM_PageUncached)->Unit(benchmark::kMicrosecond);
void BM_PageCached(benchmark::State& state) { page(state, true); }
BENCHMARK(BM_PageCached)->Unit(benchmark::kMicrosecond);

}  // namespace

QD_BENCH_MAIN(.log = bench::Log::kDropped)
