#include "vantor/tessim/context/context.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "qarn/calls.h"
#include "qarn/logging.h"
#include "qarn/template.h"
#include "vantor/document/document.h"
#include "vantor/fa/fa.h"
#include "vantor/files/files.h"
#include "vantor/html/html.h"
#include "vantor/rel/rel.h"
#include "vantor/spreadsheet/spreadsheet.h"
#include "vantor/sqlobj/sqlobj.h"
#include "vantor/strings/strings.h"
#include "vantor/svg/svg.h"

namespace vantor::context {
namespace {

using qarn::Bytes;
using qarn::Graph;
using qarn::Markup;

// A hash of a long text from its length, its ends and words spread over its middle,
// computed under the caches' locks on every call: the fragments and documents pages pass
// are kilobytes, and hashing all their bytes was most of a look-up. Texts that differ only
// elsewhere share a bucket, and the equality of the whole text tells them apart.
size_t textHash(std::string_view text) {
  constexpr size_t kWhole = 256, kEnds = 64, kWords = 32;
  if (text.size() <= kWhole) return std::hash<std::string_view>{}(text);
  char sample[2 * kEnds + kWords * 8 + sizeof(size_t)];
  char* out = sample;
  std::memcpy(out, text.data(), kEnds);
  out += kEnds;
  std::memcpy(out, text.data() + text.size() - kEnds, kEnds);
  out += kEnds;
  const size_t middle = text.size() - 2 * kEnds - 8, step = middle / kWords;
  for (size_t i = 0; i < kWords; ++i, out += 8) std::memcpy(out, text.data() + kEnds + i * step, 8);
  const size_t size = text.size();
  std::memcpy(out, &size, sizeof size);
  return std::hash<std::string_view>{}(std::string_view(sample, sizeof sample));
}

// Compiled templates by their text. Pages call T with the same few fragments on every
// request; a text is compiled once and the shared compiled form only read afterwards.
// Bounded: when full, the cache starts again empty.
class TextTemplates {
 public:
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxBytes = size_t{16} << 20;
  static constexpr size_t kMaxText = size_t{1} << 20;  // longer texts are not kept

  Graph get(std::string_view text) {
    {
      std::lock_guard lock(mu_);
      if (auto it = byText_.find(text); it != byText_.end()) return it->second;
    }
    Graph compiled = qarn::NewTemplate(text);
    compiles_.fetch_add(1, std::memory_order_relaxed);
    if (text.size() > kMaxText) return compiled;
    std::lock_guard lock(mu_);
    if (byText_.size() >= kMaxEntries || bytes_ + text.size() > kMaxBytes) {
      byText_.clear();
      bytes_ = 0;
    }
    if (byText_.emplace(std::string(text), compiled).second) bytes_ += text.size();
    return compiled;
  }
  size_t compiles() const { return compiles_.load(std::memory_order_relaxed); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return textHash(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, Graph, Hash, std::equal_to<>> byText_;
  size_t bytes_ = 0;
  std::atomic<size_t> compiles_{0};
};

TextTemplates& textTemplates() {
  static TextTemplates* t = new TextTemplates;  // outlives every request thread
  return *t;
}

// Whole documents rendered, by renderer, link base and text. The HTML of a text without
// ".var" lines depends on nothing else, and pages render the same documents on every
// request: parsing and rendering a long one costs far more than finding it again. Texts with
// ".var" lines (evaluated against the page) are rendered each time. Bounded as TextTemplates.
class RenderedDocuments {
 public:
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxBytes = size_t{32} << 20;
  static constexpr size_t kMaxText = size_t{1} << 20;  // longer texts are not kept

  enum Renderer : char { kHtml = 'h', kLinks = 'l' };

  template <class Render>
  Markup get(Renderer renderer, std::string_view base, std::string_view text, Render render) {
    if (text.size() > kMaxText || text.find(".var") != std::string_view::npos) return rendered(render);
    std::shared_ptr<const std::string> found;
    {
      std::lock_guard lock(mu_);
      if (auto it = byKey_.find(KeyView{renderer, base, text}); it != byKey_.end()) found = it->second;
    }
    if (found) return Markup{*found};
    auto html = std::make_shared<const std::string>(render());
    renders_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    size_t size = base.size() + text.size() + html->size();
    if (byKey_.size() >= kMaxEntries || bytes_ + size > kMaxBytes) {
      byKey_.clear();
      bytes_ = 0;
    }
    if (byKey_.emplace(Key{renderer, std::string(base), std::string(text)}, html).second) bytes_ += size;
    return Markup{*html};
  }
  size_t renders() const { return renders_.load(std::memory_order_relaxed); }

 private:
  template <class Render>
  Markup rendered(Render render) {
    renders_.fetch_add(1, std::memory_order_relaxed);
    return Markup{render()};
  }
  struct KeyView {
    Renderer renderer;
    std::string_view base, text;
    bool operator==(const KeyView&) const = default;
  };
  struct Key {
    Renderer renderer;
    std::string base, text;
    operator KeyView() const { return {renderer, base, text}; }
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const {
      size_t h = textHash(k.text);
      h ^= std::hash<std::string_view>{}(k.base) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2);
      return h ^ static_cast<size_t>(k.renderer);
    }
    size_t operator()(const Key& k) const { return (*this)(KeyView(k)); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const KeyView& a, const KeyView& b) const { return a == b; }
  };
  std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<const std::string>, Hash, Equal> byKey_;
  size_t bytes_ = 0;
  std::atomic<size_t> renders_{0};
};

RenderedDocuments& renderedDocuments() {
  static RenderedDocuments* r = new RenderedDocuments;  // outlives every request thread
  return *r;
}

// Paths of document data and sections are written with "/" by the pages.
std::string dotted(std::string path) {
  std::replace(path.begin(), path.end(), '/', '.');
  return path;
}

// The renders below take the options of the render that calls them: its nesting, its caps
// and its output (markup or text) go on into theirs.
// Printed whole by a page, a fragment writes into the page's own output.
Markup T(const qarn::EvalOptions& o, Graph context, const std::string& text) {
  if (o.printedInto) {
    (void)qarn::ProcessInto(textTemplates().get(text), context, o, *o.printedInto);
    return Markup{};
  }
  qarn::Result<std::string> out = qarn::Process(textTemplates().get(text), context, o);
  return Markup{std::move(out.value)};
}

Markup DOC(const std::string& text) {
  return renderedDocuments().get(RenderedDocuments::kHtml, {}, text,
                                 [&] { return document::Html(document::New(text)); });
}

Markup DocLinks(const std::string& text, const std::string& base) {
  return renderedDocuments().get(RenderedDocuments::kLinks, base, text,
                                 [&] { return document::HtmlWithLinks(document::New(text), base); });
}

// Without ".var" lines the context is never read, so these share the entries of DOC and DocLinks.
Markup DOCV(const qarn::EvalOptions& o, Graph context, const std::string& text) {
  return renderedDocuments().get(RenderedDocuments::kHtml, {}, text, [&] {
    document::Document d = document::New(text);
    d.Context = std::move(context);
    return document::Html(d, o);
  });
}

Markup DocLinksV(const qarn::EvalOptions& o, Graph context, const std::string& text, const std::string& base) {
  return renderedDocuments().get(RenderedDocuments::kLinks, base, text, [&] {
    document::Document d = document::New(text);
    d.Context = std::move(context);
    return document::HtmlWithLinks(d, base, o);
  });
}

Markup DocLinksNumbered(const std::string& text, const std::string& base) {
  return DocLinks(".nh\n" + text, base);
}

Graph docData(const std::string& text) {
  document::Document d = document::New(text);
  return document::Data(d);
}

Graph docDataPath(const std::string& text, const std::string& path) {
  return docData(text).Get(dotted(path));
}

Markup docDataHtml(const std::string& text, const std::string& path, const std::string& link) {
  Graph data = docData(text);
  std::string p = dotted(path);
  if (!p.empty()) data = data.Get(p);
  return Markup{data ? data.Html(link) : std::string()};
}

Markup docPart(const std::string& text, const std::string& path) {
  document::Document d = document::New(text);
  return Markup{document::Html(document::Part(d, dotted(path)))};
}

Markup docPartV(const qarn::EvalOptions& o, Graph context, const std::string& text, const std::string& path) {
  document::Document d = document::New(text);
  document::Document part = document::Part(d, dotted(path));
  part.Context = std::move(context);
  return Markup{document::Html(part, o)};
}

Markup docPartNoHeader(const std::string& text, const std::string& path) {
  document::Document d = document::New(text);
  // The whole parsed tree is a trace for the page's author, not a line of every request.
  if (qarn::logging::Verbose()) {
    QLOG("docPartNoHeader", qarn::logging::LogValue(path));
    QLOG("docPartNoHeader", qarn::logging::LogValue(d.g.Text()));
  }
  return Markup{document::HtmlNoHeader(document::Part(d, path))};
}

std::string docPartP1(const std::string& text, const std::string& path) {
  document::Document d = document::New(text);
  return document::Para1(document::Part(d, path));
}

// The workbook is written through the server's upload folder, private to it.
Bytes toExcel(const qarn::Table& rows, const std::string& tmp) {
  // A failed write is not the page's to report: whatever bytes there are go out.
  auto [bytes, err] = spreadsheet::ToExcel({{"s1", rows.rows}}, tmp);
  if (err) QLOG(err->text);
  return std::move(bytes);
}

// The values every context shares: the functions and the objects that hold nothing.
struct Shared {
  std::unordered_map<std::string_view, qarn::Value> values;

  Shared() {
    auto fn = [this](std::string_view name, auto f) {
      values.emplace(name, qarn::Value(qarn::BindFunction(std::string(name), f)));
    };
    values.emplace("T", qarn::Value(qarn::PrintingInPlace(qarn::BindFunction("T", &T))));
    fn("DOC", &DOC);
    fn("DocLinks", &DocLinks);
    fn("DOCV", &DOCV);
    fn("DocLinksV", &DocLinksV);
    fn("DocLinksNumbered", &DocLinksNumbered);
    fn("docData", &docData);
    fn("docDataPath", &docDataPath);
    fn("docDataHtml", &docDataHtml);
    fn("docPart", &docPart);
    fn("docPartV", &docPartV);
    fn("docPartNoHeader", &docPartNoHeader);
    fn("docPartP1", &docPartP1);
    values.emplace("html", qarn::ObjectPtr(std::make_shared<html::Html>()));
    values.emplace("reliability", qarn::ObjectPtr(std::make_shared<rel::Reliability>()));
    values.emplace("svg", qarn::ObjectPtr(std::make_shared<svg::Svg>()));
    values.emplace("strings", qarn::ObjectPtr(std::make_shared<strings::Strings>()));
  }
};

const Shared& shared() {
  static const Shared* s = new Shared;  // the objects live until the process ends
  return *s;
}

// Each context gets its own files, sql, fa and toExcel: files, fa and toExcel work in the
// server's folders, and an sql handle opened by one host's pages is not another's.
template <size_t N>
void bind(const Graph& context, const std::array<std::string_view, N>& names,
          const ::tessim::Paths& paths) {
  if (!context) return;
  // A default Paths names the process's working directory by relative names.
  const std::string app = paths.app.empty() ? "." : paths.app;
  for (std::string_view name : names) {
    qarn::Value v;
    if (name == "files") {
      v = qarn::ObjectPtr(std::make_shared<files::Files>(app));
    } else if (name == "fa") {
      v = qarn::ObjectPtr(std::make_shared<fa::FA>(app));
    } else if (name == "toExcel") {
      v = qarn::BindFunction("toExcel", [tmp = paths.tmp](const qarn::Table& rows) {
        return toExcel(rows, tmp);
      });
    } else if (name == "sql") {
      v = qarn::ObjectPtr(std::make_shared<sqlobj::Db>());
    } else {
      v = shared().values.at(name);
    }
    context.NodeSet(name, std::move(v));
  }
}

}  // namespace

void BindGlobal(const Graph& context, const ::tessim::Paths& paths) {
  bind(context, kGlobalNames, paths);
}
void BindHost(const Graph& context, const ::tessim::Paths& paths) {
  bind(context, kHostNames, paths);
}

void ContextService::GlobalContext(::tessim::Server& server) {
  BindGlobal(server.Context, server.Paths);
  for (auto& [host, context] : server.HostContexts) BindHost(context, server.Paths);
}

size_t TemplateCompiles() { return textTemplates().compiles(); }
size_t DocumentRenders() { return renderedDocuments().renders(); }

}  // namespace vantor::context
