// Template compile and render, and one call by name, on page-sized inputs. Baseline of the
// render in the same run: the same rows walked and written by hand, with the same method
// called directly (counter x_hand: the render's time over the walk's, in alternating
// batches).
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "main.h"
#include "qarn/calls.h"
#include "qarn/eval.h"
#include "qarn/expression.h"
#include "qarn/format.h"
#include "qarn/template.h"
#include "qarn/text.h"
#include "ratio.h"

namespace {

class Page : public qarn::Object {
 public:
  std::string_view typeName() const override { return "Page"; }
  const qarn::MethodTable& methods() const override {
    static const qarn::MethodTable t{{
        qarn::Bind<&Page::Title>("Title"),
        qarn::Bind<&Page::Three>("Three"),
    }};
    return t;
  }
  std::string Title(const std::string& title) { return "[" + title + "]"; }
  std::string Three(std::string a, int64_t b, bool c) {
    return c ? a : std::to_string(b);
  }
};

// A page of about 20 KB: markup with output paths, conditions, loops and expressions.
std::string pageTemplate() {
  std::string t = "$T(_this,header)\n<main class=\"container\">\n";
  int i = 0;
  while (t.size() < 20 * 1024) {
    t += "<div class=\"row mb-2\"><div class=\"col-sm-3 text-muted small\">Field " +
         std::to_string(i) + "</div>\n";
    t += "  <div class=\"col\">$ritem.x1 ${ritem.u} $fa.Title(ritem.x1)</div></div>\n";
    t += "$if(R.f==\"edit\")<input name=\"x" + std::to_string(i) +
         "\" value=\"$ritem.y\">$elseif(R.f!=\"print\")<span>$ritem.y</span>$else-$end\n";
    t += "$(m=m+\" [type]\")$for(e,db.RecurseDown(R.id,\"*\",-1))<li>$e[0].x1</li>$end\n";
    ++i;
  }
  return t + "</main>\n$T(_this,footer)\n";
}

// The same size with ordinary markup density: about one construct per 120 bytes.
std::string markupTemplate() {
  std::string t = "$T(_this,header)\n<main class=\"container-fluid px-4\">\n";
  while (t.size() < 20 * 1024) {
    t += "<div class=\"card shadow-sm mb-3\">\n  <div class=\"card-header d-flex "
         "justify-content-between align-items-center bg-light\">\n    <h5 class=\"mb-0\">"
         "$ritem.x1</h5>\n    <a class=\"btn btn-sm btn-outline-secondary\" "
         "href=\"/edit/${R.id}/\">Edit</a>\n  </div>\n  <div class=\"card-body\">\n"
         "    <table class=\"table table-sm table-hover align-middle mb-0\">\n"
         "      <thead><tr><th scope=\"col\">Item</th><th scope=\"col\">Event</th>"
         "<th scope=\"col\">Action</th></tr></thead>\n      <tbody>\n"
         "$for(e,db.Events(R.id))        <tr><td>$e[0].x1</td><td class=\"text-muted "
         "small\">$fa.Title(e[0].y)</td></tr>\n$end      </tbody>\n    </table>\n"
         "  </div>\n</div>\n";
  }
  return t + "</main>\n$T(_this,footer)\n";
}

void compile(benchmark::State& state, const std::string& text) {
  long before = bench::allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(qarn::NewTemplate(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["allocs"] = static_cast<double>(bench::allocations.load() - before) /
                             static_cast<double>(state.iterations());
}

void BM_CompilePage(benchmark::State& state) { compile(state, pageTemplate()); }
BENCHMARK(BM_CompilePage)->Unit(benchmark::kMicrosecond);
void BM_CompileMarkupPage(benchmark::State& state) { compile(state, markupTemplate()); }
BENCHMARK(BM_CompileMarkupPage)->Unit(benchmark::kMicrosecond);

qarn::Graph context(int rows) {
  qarn::Graph ctx = qarn::FromString("R\n  id 1\n  n 5\n  color true\n  f edit");
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<Page>()));
  qarn::Graph items = ctx.Add("items");
  for (int i = 0; i < rows; ++i) {
    qarn::Graph r = items.Add("_");
    r.Add("id").Add("9f2c4e1a7b3d4c5e8f6a0b1c2d3e" + std::to_string(1000 + i));
    r.Add("x1").Add("Pump housing seal " + std::to_string(i));
    r.Add("y").Add("m");
    r.Add("tags").Add("safety critical");
    r.Add("u").Add("admin");
  }
  return ctx;
}

// The render's output written by hand from the same graph, reading the texts in place and
// escaping them as the engine escapes what it prints into markup.
std::string handWalk(const qarn::Graph& ctx, Page& page) {
  std::string out = "<table>";
  for (const qarn::Graph& item : ctx.Node("items").Out()) {
    out += "<tr>";
    for (const char* field : {"id", "x1", "y", "tags", "u"}) {
      out += "<td>";
      qarn::AppendEscapedXML(out, item.Node(field).GetAt(0).This().textView());
      out += "</td>";
    }
    out += "<td>";
    qarn::AppendEscapedXML(out, page.Title(std::string(item.Node("x1").GetAt(0).This().textView())));
    out += "</td></tr>\n";
  }
  out += "</table>";
  return out;
}

void BM_Render1000Rows(benchmark::State& state) {
  qarn::Graph tmpl = qarn::NewTemplate(
      "<table>$for(item,items)<tr><td>$item[0].id</td><td>$item[0].x1</td><td>$item[0].y</td>"
      "<td>$item[0].tags</td><td>$item[0].u</td><td>$fa.Title(item[0].x1)</td></tr>\n$end</table>");
  qarn::Graph ctx = context(1000);
  Page page;
  if (qarn::Process(tmpl, ctx).value != handWalk(ctx, page)) state.SkipWithError("outputs differ");
  long before = bench::allocations.load();
  long baselineAllocs = 0;
  size_t bytes = 0;
  bench::timeAgainst(
      state, "x_hand",
      [&] {
        qarn::Result<std::string> out = qarn::Process(tmpl, ctx);
        bytes = out.value.size();
        benchmark::DoNotOptimize(out);
      },
      [&] {
        long a = bench::allocations.load();
        benchmark::DoNotOptimize(handWalk(ctx, page));
        baselineAllocs += bench::allocations.load() - a;
      },
      4);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["allocs"] = static_cast<double>(bench::allocations.load() - before - baselineAllocs) /
                             static_cast<double>(state.iterations());
}
BENCHMARK(BM_Render1000Rows)->Unit(benchmark::kMicrosecond);

void BM_HandWalkBaseline(benchmark::State& state) {
  qarn::Graph ctx = context(1000);
  Page page;
  for (auto _ : state) benchmark::DoNotOptimize(handWalk(ctx, page));
}
BENCHMARK(BM_HandWalkBaseline)->Unit(benchmark::kMicrosecond);

void BM_CallByName(benchmark::State& state) {
  qarn::Graph ctx = context(0);
  qarn::Graph path = qarn::NewPath("fa.Three(R.id, R.n, R.color)");
  qarn::ast(path);
  long before = bench::allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(qarn::evalPath(ctx, path, true, qarn::EvalOptions{}));
  state.counters["allocs"] = static_cast<double>(bench::allocations.load() - before) /
                             static_cast<double>(state.iterations());
}
BENCHMARK(BM_CallByName);

}  // namespace

// As qdserver runs: pages of a few hundred KB are built from the heap, not fresh pages
// of the kernel (glibc's default thresholds made either side of the ratio pay for mmap or
// trimming, depending on which sizes ran before).
QD_BENCH_MAIN(.serverHeap = true)
