// The route table of the application and the handlers of imports and exports.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qarn/logging.h"
#include "qarn/text.h"
#include "tessim/login.h"
#include "tessim/user_cookie.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/fn/path.h"
#include "vantor/tessim/tessim.h"

namespace vantor::tessim {

namespace {

using ::tessim::Handler;
using ::tessim::HttpRequest;
using ::tessim::HttpResponse;

// A file's bytes mapped read-only; an empty file maps to no bytes.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of any program this process execs; if the open fails, ok_
    // stays false.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      size_ = static_cast<size_t>(st.st_size);
      ok_ = true;
      // mmap refuses a zero length, so an empty file stays ok with no mapping, and bytes() gives
      // an empty view.
      if (size_ > 0) {
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data_ == MAP_FAILED) {
          data_ = nullptr;
          ok_ = false;
        }
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  // Copying is deleted so that each mapping is unmapped exactly once.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return ok_; }
  // The view is valid only while this object lives.
  std::string_view bytes() const { return data_ ? std::string_view(static_cast<const char*>(data_), size_) : ""; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace

::tessim::Router Routes(RouteHandlers h) {
  ::tessim::Router r;
  // "/static" without a trailing slash, "/imports" and "/favicon.ico/" match none of the routes
  // before it and fall through to the catch-all pages route, while "/import" and "/import/" both
  // reach imports.
  r.Handle("/favicon.ico", h.statics);
  r.Handle("/.well-known/*filepath", h.statics);
  r.Handle("/static/*filepath", h.statics);
  r.Handle("/file/*filepath", h.protectedStatics);
  r.Handle("/import", h.imports);
  r.Handle("/import/*filepath", h.imports);
  r.Handle("/export/*filepath", h.exports);
  r.Handle("/*filepath", h.pages);
  return r;
}

Handler NewRouter(::tessim::Server& server, const StartOptions& o, std::shared_ptr<divore2::Db> db) {
  RouteHandlers h;
  // The compiled-in files are used only when embedding is on and both file sets are present;
  // otherwise statics and pages are both served from disk.
  bool compiledIn = o.embedded && o.files.statics && o.files.pages;
  if (compiledIn) {
    vantor::fn::FNode statics, pages;
    statics.RootFs = o.files.statics;
    pages.RootFs = o.files.pages;
    h.statics = server.StaticFileHandlerFn(o.multiHost, statics);
    h.pages = server.DynamicHandlerFn(o.multiHost, pages);
  } else {
    h.statics = server.StaticFileHandler(o.multiHost, false);
    h.pages = server.DynamicHandler(o.multiHost);
  }
  // Uploaded files always lie on disk.
  h.protectedStatics = server.StaticFileHandler(o.multiHost, true);
  // Only pages pass through the login adapter; the other routes bypass it, and imports check for a
  // user themselves.
  h.pages = ::tessim::LoginAdapter(server, o.multiHost, o.userSource)(std::move(h.pages));
  h.imports = ImportHandler(server, std::move(db));
  h.exports = ExportHandler();
  // The router is built once and shared by every copy of the returned handler.
  auto router = std::make_shared<const ::tessim::Router>(Routes(std::move(h)));
  return [router](HttpRequest& request, HttpResponse& reply) { router->Serve(request, reply); };
}

std::optional<qarn::Error> ImportUploads(HttpRequest& request, divore2::Db* db) {
  // The form values are read before the store check; without a store the import fails with "no db"
  // and imports nothing.
  std::string id = request.FormValue("id");
  std::string link = request.FormValue("link");
  std::string y = request.FormValue("y");
  if (!db) {
    QLOG("No db for import");
    return qarn::Error{"no db"};
  }
  for (const ::tessim::UploadedFile& f : request.files) {
    // An upload error stops the loop, but files earlier in the same request stay imported.
    if (!f.error.empty()) return qarn::Error{f.fileName + ": " + f.error};
    std::string_view ext = vantor::fn::Extension(f.fileName);
    // A file name without an extension is logged and skipped, because Import is given the
    // extension.
    if (ext.empty()) {
      QLOG("ImportHandler.fileUpload: file has no extension");
      continue;
    }
    // The upload is read from its file as the import goes, never copied into memory.
    MappedFile rows(f.tempPath);
    if (!rows.ok()) return qarn::Error{"cannot read the upload of " + f.fileName};
    // rows lives for this iteration only, so the mapped bytes are unmapped right after the import.
    divore2::PackageView(*db).Import(id, ext, link, y, rows.bytes());
  }
  return std::nullopt;
}

Handler ImportHandler(::tessim::Server& server, std::shared_ptr<divore2::Db> db) {
  // The handler keeps a reference to server, which must outlive it, and shares ownership of db.
  return [&server, db](HttpRequest& request, HttpResponse& reply) {
    QLOG("ImportHandler:", qarn::logging::LogValue(request.path));
    // Imports write to the store: a visitor without a user imports nothing.
    if (::tessim::noUser(::tessim::UserCookieValue(request)) && server.DefaultUser.empty()) {
      QLOG("ImportHandler: no user");
      return reply.Error(401, "Need to log in to access this content");
    }
    // An import error is only logged; the reply still redirects to /item/ with the form's id.
    if (auto err = ImportUploads(request, db.get())) QLOG("ImportHandler:", qarn::logging::LogValue(err->text));
    std::string id = request.FormValue("id");
    QLOG("ImportHandler, redirecting to /item/" + qarn::logging::LogValue(id));
    reply.Redirect("/item/" + id, 302);
  };
}

Handler ExportHandler() {
  return [](HttpRequest& request, HttpResponse& reply) {
    QLOG("OutputHandler:", qarn::logging::LogValue(request.path));
    reply.SetHeader("Content-Type", "application/gzip");
  };
}

}  // namespace vantor::tessim
