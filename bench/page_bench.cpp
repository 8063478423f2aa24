// One page request through the page handler (session, R, resolution, compile, render) on a
// page tree on disk, with a template file of about 20 KB of ordinary markup; the baseline is
// the same request with the cache of compiled templates switched off, in the same run. No
// network: the handler is called directly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qarn/logging.h"
#include "qarn/text.h"
#include "tessim/internal/template_cache.h"
#include "tessim/server.h"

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
  Site() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-page-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir + "/page.htm") << markupPage();
    qarn::Graph context = qarn::FromString("title Pump\nrows\n  a\n  b\n  c");
    server = tessim::NewWithConfig("127.0.0.1:0", qarn::Graph::New(), context).value;
    server->Root.Root = dir;
    handler = server->DynamicHandler(false);
    // One visitor: the first request makes the session, the others reuse it.
    tessim::HttpRequest first;
    first.path = "/page.htm";
    tessim::HttpResponse w;
    handler(first, w);
    for (const auto& c : w.cookies()) {
      if (c.name == "sessid") cookie = c.value;
    }
  }
  ~Site() { std::filesystem::remove_all(dir); }

  std::string dir, cookie;
  std::shared_ptr<tessim::Server> server;
  tessim::Handler handler;
};

void page(benchmark::State& state, bool cached) {
  static Site site;
  auto& cache = tessim::internal::PageTemplates();
  cache.SetCapacity(cached ? 512 : 0, size_t{64} << 20);
  size_t bytes = 0;
  for (auto _ : state) {
    tessim::HttpRequest r;
    r.path = "/page.htm";
    r.cookies.emplace_back("sessid", site.cookie);
    tessim::HttpResponse w;
    site.handler(r, w);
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

int main(int argc, char** argv) {
  qarn::logging::SetSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
