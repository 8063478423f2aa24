// Pages from a Subversion repository through the page handler (session, R, resolution,
// render): a document at path depth 1, 3 and 6 and the log of a file with 1, 10 and 100
// revisions, with the processes started per request. Baselines in the same run: one bare
// tool process (`svnlook youngest`) and the same document read from disk. No network: the
// handler is called directly. The repository is made once per run (about a hundred commits).
// Log pages write their revision details to standard output: run it with
// --benchmark_out=<file> --benchmark_out_format=console and standard output to /dev/null.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main.h"
#include "site.h"
#include "vantor/svn/svn.h"
#include "vantor/svn/testing.h"

namespace {

std::string depthPath(int depth) {
  std::string p;
  for (int i = 1; i < depth; ++i) p += "d" + std::to_string(i) + "/";
  return p + "doc.md";
}

// The page tree below `dir` (its folder app): the documents on disk and a repository of a
// hundred commits, read through the page tree's Subversion access.
std::string pageTree(const std::string& dir) {
  std::string app = dir + "/app";
  std::filesystem::create_directories(app);
  const std::string doc = "# Guide\n\nSome text with *emphasis* and a list:\n\n- one\n- two\n";
  std::vector<std::pair<std::string, std::string>> files = {{"log1.md", "1\n"}, {"log10.md", "1\n"},
                                                             {"log100.md", "1\n"}};
  for (int depth : {1, 3, 6}) {
    files.emplace_back(depthPath(depth), doc);
    std::filesystem::create_directories(std::filesystem::path(app + "/disk/" + depthPath(depth)).parent_path());
    std::ofstream(app + "/disk/" + depthPath(depth)) << doc;
  }
  vantor::svn::testing::Repo repo(app + "/repo");
  if (repo.error() || repo.Import(dir + "/import", files, "ann", "first")) std::abort();
  for (int rev = 2; rev <= 100; ++rev) {
    std::vector<std::string> actions = {"put", std::to_string(rev) + "\n", "log100.md"};
    if (rev <= 10) actions.insert(actions.end(), {"put", std::to_string(rev) + "\n", "log10.md"});
    if (repo.Commit("bob", "change " + std::to_string(rev), actions)) std::abort();
  }
  vantor::svn::Register();
  return app;
}

qarn::Graph config() {
  qarn::Graph config = qarn::Graph::New();
  qarn::Graph t = config.Add("templates");
  t.Add("document").Add("<div class=\"wiki\">$path.content</div>");
  t.Add("log").Add(
      "<table>$for(e,path.data.log)<tr><td><a href=\"$e[0].urlBase$e[0].urlRel@$e[0].\"@revision\"\">"
      "$e[0].\"@revision\"</a></td><td>$e[0].author</td><td>$e[0].msg</td><td>$e[0].date</td></tr>$end</table>");
  return config;
}

struct Site {
  bench::TempDir dir{"svn-bench"};
  bench::PageSite pages{pageTree(dir.path), config(), qarn::Graph::New(), "/repo/log1.md"};
};

Site& site() {
  static Site s;
  return s;
}

void request(benchmark::State& state, const std::string& path, const char* mustHave) {
  Site& s = site();
  int64_t before = vantor::svn::ProcessesStarted();
  size_t bytes = 0;
  for (auto _ : state) {
    tessim::HttpResponse w = s.pages.get(path);
    if (w.status != 200 || w.body.find(mustHave) == std::string::npos) state.SkipWithError("page not rendered");
    bytes = w.body.size();
  }
  state.counters["processes"] = static_cast<double>(vantor::svn::ProcessesStarted() - before) /
                                static_cast<double>(state.iterations());
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_BareProcess(benchmark::State& state) {
  std::string repo = site().dir.path + "/app/repo";
  for (auto _ : state) {
    if (vantor::svn::Run("svnlook", {"youngest", "--", repo}, {}).error) state.SkipWithError("svnlook failed");
  }
}
BENCHMARK(BM_BareProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiskDocument(benchmark::State& state) {
  request(state, "/disk/" + depthPath(static_cast<int>(state.range(0))), "emphasis");
}
BENCHMARK(BM_DiskDocument)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SvnDocument(benchmark::State& state) {
  request(state, "/repo/" + depthPath(static_cast<int>(state.range(0))), "emphasis");
}
BENCHMARK(BM_SvnDocument)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SvnLog(benchmark::State& state) {
  int entries = static_cast<int>(state.range(0));
  request(state, "/repo/log" + std::to_string(entries) + ".md@", entries == 1 ? "first" : "change 2<");
}
BENCHMARK(BM_SvnLog)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QD_BENCH_MAIN(.log = bench::Log::kOff)
