#include "tessim/page.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "qarn/calls.h"
#include "qarn/format.h"
#include "qarn/logging.h"
#include "qarn/path_writer.h"
#include "qarn/template.h"
#include "qarn/text.h"
#include "qarn/work_budget.h"
#include "tessim/internal/static_variants.h"
#include "tessim/internal/template_cache.h"
#include "tessim/user_cookie.h"
#include "vantor/document/document.h"
#include "vantor/fn/path.h"

namespace tessim {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kQarnField = "._qarn";

bool beginsWithAny(std::string_view path, const qarn::Graph& list) {
  for (const qarn::Graph& p : list.Out()) {
    if (path.starts_with(p.ThisString())) return true;
  }
  return false;
}

// "/login" is a segment prefix of "/login" and "/login/x"; "/static/" of "/static/x".
bool beginsWithSegments(std::string_view path, const qarn::Graph& list) {
  for (const qarn::Graph& p : list.Out()) {
    std::string prefix = p.ThisString();
    if (prefix.empty() || !path.starts_with(prefix)) continue;
    if (path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/') return true;
  }
  return false;
}

constexpr std::string_view kUserAttr = "user";

// A session that holds nothing a visitor would miss: no user, or the default one.
bool evictable(const session::Session& s, const std::string& defaultUser) {
  std::string user = SessionUser(s);
  return noUser(user) || user == defaultUser;
}

// At the session limit the idlest session without a user makes room; false when none can.
bool roomForSession(Server& server) {
  if (server.Sessions->Len() <= server.MaxSessions) return true;
  if (server.Sessions->EvictIdlest([&](const session::Session& s) { return evictable(s, server.DefaultUser); })) {
    return true;
  }
  QLOG("max number of session reached:", server.MaxSessions);
  return false;
}

// The nodes Set adds for one value at the name: a node per name step and the leaf, and for
// an index step [n] the n + 1 children it may fill.
size_t nameNodes(std::string_view name) {
  size_t n = 2;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.') {
      ++n;
    } else if (name[i] == '[') {
      size_t index = 0;
      for (++i; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        index = std::min(index * 10 + static_cast<size_t>(name[i] - '0'), kMaxFormNodes);
      }
      n += index + 1;
      if (i < name.size() && name[i] != ']') --i;
    }
  }
  return n;
}

// A page looks a name up in the context root from its first child on, and a session's root
// starts with some sixty children, the configured fragments and page objects. What requests
// add there (R, the nonce, the pages' own variables) is what pages read on every line: it
// goes to the front. Only children whose text names no other child has are moved, so no
// lookup finds another node than before.
bool movable(const qarn::ChildList& out, size_t from) {
  for (size_t a = from; a < out.size(); ++a) {
    if (!out[a].This().isTextual()) return false;
    const std::string_view name = out[a].This().textView();
    for (size_t c = 0; c < out.size(); ++c) {
      if (c != a && out[c].This().isTextual() && out[c].This().textView() == name) return false;
    }
  }
  return true;
}

// The children a request added (after the first `before`) go to the front.
void addedFirst(const qarn::Graph& root, size_t before) {
  qarn::ChildList& out = root.MutableOut();
  if (out.size() <= before || !movable(out, before)) return;
  std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
}

std::string requestPath(const HttpRequest& r, bool multi) {
  return multi ? r.host + "/" + r.path : r.path;
}

// The node's Path when the walk reached the file the path names, segment by segment.
std::string exactPath(const vantor::fn::FNode& root, std::string_view path) {
  std::string out = !root.RootFs && root.Root.empty() ? "." : root.Root;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) {
      out.push_back('/');
      out.append(path.substr(pos, slash - pos));
    }
    pos = slash + 1;
  }
  return out;
}

// The compiled-in file the path names exactly: no directory, no name beginning with ".".
const vantor::fn::FileTree::Entry* compiledInFile(const vantor::fn::FileTree& tree, std::string_view path) {
  std::string clean;
  for (size_t pos = 0; pos < path.size();) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) {
      if (path[pos] == '.') return nullptr;
      if (!clean.empty()) clean.push_back('/');
      clean.append(path.substr(pos, slash - pos));
    }
    pos = slash + 1;
  }
  const vantor::fn::FileTree::Entry* e = tree.Find(clean);
  return e && !e->dir ? e : nullptr;
}

// Validators of a file (its time and size; the suffix tells its gzip form apart), so that
// browsers revalidate instead of loading it again; true (and the reply made 304) when the
// request's copy is current.
bool notModified(const HttpRequest& http, HttpResponse& w, int64_t mtime, size_t size,
                 std::string_view suffix = {}) {
  char tag[56];
  std::snprintf(tag, sizeof tag, "\"%llx-%zx%.*s\"", static_cast<unsigned long long>(mtime), size,
                static_cast<int>(std::min<size_t>(suffix.size(), 8)), suffix.data());
  w.SetHeader("ETag", tag);
  if (mtime > 0) w.SetHeader("Last-Modified", HttpDate(mtime));
  std::string match = http.Header("If-None-Match");
  bool current;
  if (!match.empty()) {
    current = match == "*" || match.find(tag) != std::string::npos;
  } else {
    std::optional<int64_t> since = ParseHttpDate(http.Header("If-Modified-Since"));
    current = mtime > 0 && since && mtime <= *since;
  }
  if (current) w.status = 304;
  return current;
}

// A path as the value of a query field: the bytes that would end or change it are escaped.
std::string queryValue(std::string_view path) { return qarn::PercentEscape(path, "%&#+?="); }

// The output of a rendering; a failure is logged, and what was rendered is kept.
std::string rendered(qarn::Result<std::string> r, std::string_view what) {
  if (!r.ok()) QLOG("template", qarn::logging::LogValue(what) + ":", r.errorText());
  return std::move(r.value);
}

int64_t micros(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
}

// Fills R with the form values; a name is a dotted path below R. Stops at kMaxFormNodes.
void formValues(const qarn::Graph& R, const FormValues& form) {
  qarn::PathWriter writer(R);
  size_t nodes = 0;
  for (const auto& [field, values] : form.Fields()) {
    nodes += nameNodes(field) + values.size() - 1;
    if (nodes > kMaxFormNodes) {
      QLOG("form fields dropped: more than", static_cast<int64_t>(kMaxFormNodes), "nodes");
      return;
    }
    bool qarnText = field.size() > kQarnField.size() && field.ends_with(kQarnField);
    std::string name = qarnText ? field.substr(0, field.size() - kQarnField.size()) : field;
    if (name.empty()) continue;
    for (size_t i = 0; i < values.size(); ++i) {
      qarn::Value v = qarnText ? qarn::Value(qarn::FromString(values[i])) : qarn::Value(values[i]);
      if (i == 0) {
        writer.Set(name, std::move(v));
      } else {
        writer.Get(name).Add(std::move(v));
      }
    }
  }
}

}  // namespace

std::string ScriptNonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  return qarn::Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string LoginRedirect(std::string_view path) { return "/login?redirect=" + queryValue(path); }

std::string SessionUser(const session::Session& s) {
  std::any a = s.Attr(kUserAttr);
  const std::string* user = std::any_cast<std::string>(&a);
  return user ? *user : std::string();
}

size_t FormNodes(const FormValues& form) {
  size_t nodes = 0;
  for (const auto& [field, values] : form.Fields()) {
    nodes += nameNodes(field) + values.size() - 1;
    if (nodes > kMaxFormNodes) break;
  }
  return nodes;
}

void SessionContext::SetUser(const std::string& user) {
  context.NodeSet("user", user);
  session->SetAttr(kUserAttr, user);
}

bool SessionContext::Keep(Server& server, HttpResponse& reply) {
  if (stored) return true;
  if (!roomForSession(server)) return false;
  stored = true;
  server.Sessions->Add(session, reply);
  return true;
}

Request::~Request() {
  if (Context) Context.Node("R").Clear();
}

bool checkPath(std::string_view path, const qarn::Graph& config) {
  if (config.isNull()) return true;
  qarn::Graph allowed = config.Node("allowed");
  if (!allowed.isNull() && beginsWithSegments(path, allowed)) return true;
  qarn::Graph protectedPaths = config.Node("protected");
  // Login before content: a configuration that lists what may be seen without a login
  // and nothing protected protects everything else.
  if (protectedPaths.isNull()) return allowed.isNull();
  return !beginsWithAny(path, protectedPaths);
}

std::optional<SessionContext> getSession(HttpRequest& request, HttpResponse& reply, bool multi,
                                         Server& server, bool keep) {
  SessionContext sc;
  sc.session = server.Sessions->Get(request);
  if (sc.session) {
    if (auto lock = session::RequestLock(*sc.session)) sc.lock = std::unique_lock(*lock);
    std::any ctx = sc.session->Attr("context");
    if (auto* g = std::any_cast<qarn::Graph>(&ctx)) sc.context = *g;
  }
  if (!sc.session || sc.context.isNull()) {
    if (keep && !roomForSession(server)) return std::nullopt;
    session::SessOptions o = session::WithRequestLock({});
    o.Timeout = server.SessionTimeout;
    sc.session = session::NewSessionOptions(o);
    if (!sc.session) return std::nullopt;
    sc.lock = std::unique_lock(*session::RequestLock(*sc.session));
    if (qarn::logging::Verbose()) QLOG("session created. Total number:", server.Sessions->Len());
    sc.stored = false;
    if (keep) sc.Keep(server, reply);
    sc.context = qarn::Graph::New();
    if (multi) {
      auto it = server.HostContexts.find(request.host);
      if (it != server.HostContexts.end()) sc.context.Copy(it->second);
    } else {
      sc.context.Copy(server.Context);
    }
    sc.session->SetAttr("context", sc.context);
  }

  const qarn::Graph& ctx = sc.context;
  sc.rootBefore = static_cast<size_t>(ctx.Len());
  std::string cookieUser = UserCookieValue(request);
  std::string user = !cookieUser.empty() && cookieUser != "-" ? cookieUser : ctx.Node("user").String();
  if (user.empty() || (user == "nobody" && !server.DefaultUser.empty())) user = server.DefaultUser;
  sc.SetUser(user);
  if (qarn::logging::Verbose()) QLOGF("getSession: user is %s\n", qarn::logging::LogValue(user));

  qarn::Graph R = ctx.Node("R");
  if (R.isNull()) {
    // Read on most lines of a page, and no other child has its name: first among them.
    R = ctx.Add("R");
    qarn::ChildList& out = ctx.MutableOut();
    std::rotate(out.begin(), out.end() - 1, out.end());
    ++sc.rootBefore;
  }
  R.Clear();
  R.Add("url").Add(request.path.empty() ? std::string("/") : request.path);
  R.Add("home").Add(server.Root.Root);
  formValues(R, request.form);
  // After the form, so that a field cannot pose as the method.
  R.NodeSet("method", request.method);
  return sc;
}

std::unique_ptr<Request> ConvertRequest(HttpRequest& request, HttpResponse& reply, bool multi,
                                        Server& server, bool keep) {
  std::optional<SessionContext> sc = getSession(request, reply, multi, server, keep);
  if (!sc) return nullptr;
  auto r = std::make_unique<Request>();
  r->HttpRequest = &request;
  r->Context = sc->context;
  r->User = r->Context.Get("user").String();
  r->Path = requestPath(request, multi);
  r->File = server.Root;
  r->session = std::move(*sc);
  return r;
}

std::optional<qarn::Error> Request::Get() {
  bool raw = RawAllowed && HttpRequest->FormValue("m") == "raw";
  if (auto err = raw ? File.GetRaw(Path) : File.Get(Path)) return err;

  std::string base;
  if (File.Type == "dir" || !File.Path.starts_with(File.Root)) {
    base = HttpRequest->path;
  } else {
    std::string rest = File.Path.substr(File.Root.size());
    size_t sep = rest.find_last_of("/\\");
    base = (sep == std::string::npos || sep == 0) ? std::string("/") : rest.substr(0, sep);
  }
  for (char& c : base) {
    if (c == '\\') c = '/';
  }
  if (base.size() > 1 && base.back() != '/') base.push_back('/');
  qarn::Graph R = Context.Node("R");
  R.NodeSet("urlbase", base);
  if (File.Params) {
    for (const auto& [name, value] : *File.Params) R.Set(name, value);
  }
  return std::nullopt;
}

std::optional<qarn::Error> Request::Process(Server& server) {
  Mime.clear();
  Rendered = false;
  Stopped = false;
  const tessim::HttpRequest& http = *HttpRequest;
  bool raw = RawAllowed && http.FormValue("m") == "raw";
  auto run = [&](const qarn::Graph& tmpl, std::string_view what, bool text = false) {
    qarn::EvalOptions options;
    options.textOutput = text;
    qarn::Result<std::string> r = qarn::Process(tmpl, Context, options);
    Rendered = r.ok();
    Stopped = Stopped || !r.ok();
    return rendered(std::move(r), what);
  };
  auto render = [&](const std::string& name, bool logMissing) {
    auto it = server.Templates.find(name);
    if (it == server.Templates.end()) {
      if (logMissing) QLOG("no template for type", qarn::logging::LogValue(name));
      File.Content.clear();
    } else {
      File.Content = run(it->second, name);
    }
    Mime = "text/html";
  };

  if (!raw) {
    bool throughTemplate = false;
    if (File.Type == "dir" || File.Type == "log" || File.Type == "data" || File.Type == "data_dir" ||
        File.Type == "file_dir") {
      throughTemplate = true;
    } else if (File.Type == "document" || File.Type == "document_dir") {
      if (File.Document) {
        File.Document->Context = Context;
        File.Content = vantor::document::Html(*File.Document);
      }
      throughTemplate = true;
    } else if (!http.path.starts_with("/file/")) {  // uploaded files are never templates
      bool isTemplate = false;
      for (std::string_view ext : TplExtensions) {
        if (File.Path.ends_with(ext)) {
          isTemplate = true;
          break;
        }
      }
      // An empty file is no page: nothing is rendered.
      if (isTemplate && !File.Content.empty()) {
        qarn::Graph tmpl = internal::PageTemplates().Get(File.RootFs.get(), File.Path, File.Content);
        Context.NodeSet("mime", "");
        bool text = false;
        for (std::string_view ext : TextTplExtensions) text = text || File.Path.ends_with(ext);
        File.Content = run(tmpl, File.Path, text);
        std::string mime = Context.Node("mime").String();
        if (!mime.empty()) {
          Mime = mime;
          File.Content = Context.Node("content").Bytes();
        }
      }
    }
    if (throughTemplate) {
      // A rendered document and the page of a directory (its index file, written as HTML like
      // a document's body) are markup; the bytes of a data file, a listing or a log are text.
      bool markup = ((File.Type == "document" || File.Type == "document_dir") && File.Document) ||
                    File.Type == "file_dir";
      Context.Set("path.content", markup ? qarn::Value(qarn::Markup{File.Content})
                                         : qarn::Value(File.Content));
      Context.Set("path.data", qarn::Value(File.Data));
      std::string name = http.FormValue("t");
      if (name.empty()) {
        name = File.Path.size() >= 9 && File.Path.ends_with("readme.md") ? "readme" : File.Type;
        // A repository directory with its page: without a template of its own, the readme
        // view (the listing beside the page), or the data view for a data page.
        if (name.ends_with("_dir") && !server.Templates.count(name)) name = name == "data_dir" ? "data" : "readme";
      }
      render(name, true);
    }
  } else if (std::string t = http.FormValue("t"); !t.empty()) {
    render(t, false);
  }
  if (Mime.empty()) Mime = std::string(ContentTypeByExtension(vantor::fn::Extension(File.Path)));
  return std::nullopt;
}

qarn::Result<qarn::Graph> fileUpload(HttpRequest& request, const std::string& filesDir) {
  qarn::Graph list = qarn::Graph::New();
  std::optional<qarn::Error> failure;
  for (UploadedFile& f : request.files) {
    std::string ext(vantor::fn::Extension(f.fileName));
    if (ext.empty()) continue;
    QLOG("uploading:", qarn::logging::LogValue(".tmp/" + f.fileName));
    if (!f.error.empty() || f.tempPath.empty()) {
      QLOG("upload of", qarn::logging::LogValue(f.fileName), "failed:", f.error);
      if (!failure) failure = qarn::Error{f.error};
      continue;
    }
    QLOG("uploading file with MD5", f.md5);
    // The pages name the file below the page tree; on disk it lies in filesDir.
    std::string stored = "file/" + f.md5 + ext;
    std::string target = filesDir + "/" + f.md5 + ext;
    QLOG("moving to", qarn::logging::LogValue(stored));
    int rc = ::rename(f.tempPath.c_str(), target.c_str());
    if (rc != 0 && errno == ENOENT && ::mkdir(filesDir.c_str(), 0755) == 0) rc = ::rename(f.tempPath.c_str(), target.c_str());
    if (rc != 0) {
      std::string why = std::strerror(errno);
      QLOGF("src %s dest %s\n", f.tempPath, qarn::logging::LogValue(target));
      QLOG(why);
      if (!failure) failure = qarn::Error{"cannot store " + f.fileName + ": " + why};
      continue;
    }
    f.tempPath.clear();
    qarn::Graph item = list.Add("-");
    item.Add("path").Add(stored);
    item.Add("name").Add(f.fileName.substr(0, f.fileName.size() - ext.size()));
    item.Add("fullname").Add(f.fileName);
  }
  if (failure) return qarn::Result<qarn::Graph>(list, *failure);
  return list;
}

Handler Server::DynamicHandler(bool multi) { return dynamic(multi, std::nullopt); }

Handler Server::DynamicHandlerFn(bool multi, vantor::fn::FNode root) { return dynamic(multi, std::move(root)); }

Handler Server::dynamic(bool multi, std::optional<vantor::fn::FNode> compiledIn) {
  // Pages print the links of static files with their versions ($staticURL("/static/x.js")).
  qarn::Value staticURL(qarn::BindFunction("staticURL", [this](const std::string& path) { return StaticURL(path); }));
  return [this, multi, staticURL, compiledIn = std::move(compiledIn)](HttpRequest& http, HttpResponse& w) {
    if (qarn::logging::Verbose()) QLOG("DynHandlerFn", qarn::logging::LogValue(http.path), http.remoteAddress);
    auto t0 = Clock::now();
    // Every answer, also a refusal, says where its scripts may come from; none is sniffed
    // into another type (a CSV or text answer is never a script).
    const std::string nonce = ScriptNonce();
    w.SetHeader("Content-Security-Policy", ScriptPolicy(nonce));
    w.SetHeader("X-Content-Type-Options", "nosniff");
    if (FormNodes(http.form) > kMaxFormNodes) return w.Error(413, "too many form fields");
    std::unique_ptr<Request> req = ConvertRequest(http, w, multi, *this, false);
    if (!req) return w.Error(429, "Number of open sessions exceeded");

    // Login before content, on disk and compiled in alike; nothing of the request is stored,
    // not even a session. The check reads the URL path, also in multi-host mode.
    std::string user = req->Context.Node("user").String();
    if (noUser(user) && !checkPath(http.path, Config)) {
      return w.Redirect(LoginRedirect(http.path), 302);
    }
    if (!req->session.Keep(*this, w)) return w.Error(429, "Number of open sessions exceeded");
    // Template source is for those who write the pages.
    req->RawAllowed = !noUser(user);
    if (!http.FormValue("UploadFiles").empty()) {
      qarn::Graph files = req->Context.Node("R").Add("files");
      if (noUser(user)) {
        QLOG("upload refused: no user");
        files.Add(qarn::Graph());
      } else {
        auto up = fileUpload(http, Paths.files);
        if (!up.ok()) QLOG("upload:", up.errorText());
        files.Add(up.value);
      }
    }
    if (compiledIn) req->File = *compiledIn;
    // path.data is given only to the templates of a directory's kind, never to a plain index
    // page: the walk need not list the directory such a page stands for.
    req->File.IndexListing = false;
    req->Context.NodeSet("nonce", nonce);
    req->Context.NodeSet("staticURL", staticURL);
    if (req->Get()) return w.Error(404, StatusText(404));
    {
      // What a page's views build stays counted until the page is rendered; what it kept of
      // them in R goes before their units do, or the next heavy page would build beside it.
      qarn::WorkScope work;
      req->Process(*this);
      req->Context.Node("R").Clear();
    }
    addedFirst(req->Context, req->session.rootBefore);

    if (!req->Mime.empty()) w.SetHeader("Content-Type", req->Mime);
    std::string filename(qarn::Trim(http.FormValue("filename")));
    std::string_view ext = vantor::fn::Extension(req->Path);
    if (!filename.empty() && !ext.empty()) {
      for (char& c : filename) {
        if (c == '"' || c == '\\') c = '_';  // would end the quoted header value
      }
      w.SetHeader("Content-Disposition", "inline; filename=\"" + filename + std::string(ext) + "\"");
    }
    // A page whose template ran may well render nothing (a list without entries).
    if (req->File.Content.empty() && !req->Rendered) {
      w.Error(500, "Empty content");
    } else {
      // A stopped render is no page: the client must not take its error text for one.
      if (req->Stopped) w.status = 500;
      w.body = std::move(req->File.Content);
    }
    if (qarn::logging::Verbose()) QLOGF(compiledIn ? "DynHandlerFn END %d us\n" : "DynHandler END %d us\n", micros(t0));
  };
}

Handler Server::StaticFileHandler(bool multi, bool protect) { return staticFiles(multi, protect, std::nullopt); }

Handler Server::StaticFileHandlerFn(bool multi, vantor::fn::FNode root) {
  return staticFiles(multi, false, std::move(root));
}

namespace {

// A file the static handler sends: its name (its type), time and bytes, either lying in the
// program (shared) or read from disk.
struct StaticFile {
  std::string name;
  int64_t mtime = 0;
  std::string_view shared;
  std::string read;
  std::string_view bytes() const { return shared.empty() ? std::string_view(read) : shared; }
};

}  // namespace

struct Server::StaticSource {
  bool multi = false;
  std::optional<vantor::fn::FNode> compiledIn;
  internal::StaticVariants variants;
  // The versioned URLs of compiled-in files by the path asked for: their bytes never change,
  // and pages print several on every request. Bounded: when full, it starts again empty.
  static constexpr size_t kMaxURLs = 1024;
  std::mutex urlMu;
  std::unordered_map<std::string, std::string> urls;  // under urlMu
};

namespace {

// The file the static handler sends for the path: 0, or the status of the refusal.
int findStatic(const vantor::fn::FNode& root, const std::optional<vantor::fn::FNode>& compiledIn,
               std::string_view path, StaticFile& out) {
  if (compiledIn) {
    // A compiled-in file is sent from the program's bytes, without a copy.
    const vantor::fn::FileTree::Entry* e = compiledInFile(*compiledIn->RootFs, path);
    if (!e) return 404;
    if (e->data.empty()) return 500;
    out.name = e->path;
    out.mtime = e->mtime;
    out.shared = e->data;
    return 0;
  }
  vantor::fn::FNode node = root;
  // Only the file named, never what the page tree puts in its place (an index page, a name
  // with an extension added): that could be a template's source.
  if (node.Get(path) || node.Type == "dir" || node.Path != exactPath(node, path)) return 404;
  if (node.Content.empty()) return 500;
  struct stat st {};
  if (::stat(node.Path.c_str(), &st) == 0) out.mtime = st.st_mtime;
  out.name = std::move(node.Path);
  out.read = std::move(node.Content);
  return 0;
}

}  // namespace

std::string Server::StaticURL(std::string_view path) {
  std::string url(path);
  // Dot segments, escapes, queries: nothing a page's link needs, so nothing to resolve.
  if (!statics_ || statics_->multi || !path.starts_with("/static/") ||
      path.find_first_of("?#%") != std::string_view::npos || path.find("/.") != std::string_view::npos) {
    return url;
  }
  StaticSource& s = *statics_;
  if (!s.compiledIn) {
    // On disk, a file already versioned at its time and size is not read again.
    struct stat st {};
    std::string name = exactPath(Root, path);
    if (::stat(name.c_str(), &st) == 0) {
      std::string known = s.variants.KnownVersion(name, st.st_mtime, static_cast<size_t>(st.st_size));
      if (!known.empty()) return url + "?v=" + known;
    }
  }
  if (s.compiledIn) {
    std::lock_guard lock(s.urlMu);
    if (auto it = s.urls.find(url); it != s.urls.end()) return it->second;
  }
  StaticFile f;
  if (findStatic(Root, s.compiledIn, path, f) != 0) return url;
  std::string version = s.variants.Version(f.name, f.mtime, f.bytes());
  if (version.empty()) return url;
  std::string versioned = url + "?v=" + version;
  if (s.compiledIn) {
    std::lock_guard lock(s.urlMu);
    if (s.urls.size() >= StaticSource::kMaxURLs) s.urls.clear();
    s.urls.emplace(std::move(url), versioned);
  }
  return versioned;
}

Handler Server::staticFiles(bool multi, bool protect, std::optional<vantor::fn::FNode> compiledIn) {
  std::shared_ptr<StaticSource> source;
  if (!protect) {
    source = std::make_shared<StaticSource>();
    source->multi = multi;
    source->compiledIn = compiledIn;
    statics_ = source;
  }
  return [this, multi, protect, source, compiledIn = std::move(compiledIn)](HttpRequest& http, HttpResponse& w) {
    std::string path = requestPath(http, multi);
    if (qarn::logging::Verbose()) QLOG(compiledIn ? "StaticHandler-fn" : "StaticHandler", qarn::logging::LogValue(path), http.remoteAddress);
    if (protect && noUser(UserCookieValue(http)) && DefaultUser.empty()) {
      return w.Error(401, "Need to log in to access this content");
    }
    StaticFile f;
    if (int refused = findStatic(Root, compiledIn, path, f)) {
      return w.Error(refused, refused == 404 ? "404 page not found" : "Zero length file");
    }
    const std::string_view bytes = f.bytes();
    const size_t size = bytes.size();  // the file's, also when its gzip form is sent
    std::string_view type = ContentTypeByExtension(vantor::fn::Extension(f.name));
    if (type.empty()) type = "application/octet-stream";
    w.SetHeader("Content-Type", type);
    std::string_view tagSuffix;
    if (protect) {
      // Uploaded files come from users: never cached for others, never sniffed into another
      // type, and an uploaded page runs no script in this origin.
      w.SetHeader("Cache-Control", "private, max-age=7200");
      w.SetHeader("X-Content-Type-Options", "nosniff");
      w.SetHeader("Content-Security-Policy", "sandbox");
    } else {
      // A URL naming the file's version names these bytes for good.
      std::string asked = http.query.Get("v");
      if (!asked.empty() && asked == source->variants.Version(f.name, f.mtime, bytes)) {
        w.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
      } else {
        w.SetHeader("Cache-Control", compiledIn ? "public, max-age=36000" : "public, max-age=7200");
      }
      if (internal::Compressible(type) && bytes.size() >= internal::StaticVariants::kMinGzipBytes) {
        w.SetHeader("Vary", "Accept-Encoding");
        std::shared_ptr<const std::string> gzip;
        if (internal::AcceptsGzip(http.Header("Accept-Encoding"))) gzip = source->variants.Gzipped(f.name, f.mtime, bytes);
        if (gzip) {
          w.SetHeader("Content-Encoding", "gzip");
          tagSuffix = "-gz";
          f.shared = *gzip;
          f.read.clear();
          w.sharedOwner = std::move(gzip);
        }
      }
    }
    if (notModified(http, w, f.mtime, size, tagSuffix)) return;
    if (!f.shared.empty()) {
      w.sharedBody = f.shared;
    } else {
      w.body = std::move(f.read);
    }
  };
}

}  // namespace tessim
