// The HTTP layer of the web server: requests and replies of our own, and a server that reads
// and writes them asynchronously on a fixed pool of I/O threads while handlers run on a pool
// of their own. The transport library stays inside tessim's .cpp files.
//
// Per connection: a wait for the first byte of a request (idle deadline), the header (header
// deadline), the body (every wait for body bytes bounded by the read deadline), the reply
// (write deadline); keep-alive until a deadline passes or either side asks to close. Bodies
// are limited: multipart uploads by maxUploadBytes (their file parts stream into files below
// uploadDir, made with mode 0700), anything else by maxBodyBytes. Request paths are
// normalised (vantor::fn::NormalizePath) before the handler sees them; a path that cannot be
// normalised is answered with 400.
//
// Handlers may block (templates, SQL, a session's request lock): each request runs on a
// handler thread, and the handler pool grows on demand up to maxHandlerThreads, so blocked
// handlers never stall reading, writing or other connections. A handler that throws or calls
// HttpResponse::Abort ends only its own request: the connection is closed without an answer.
//
// Thread safety: an HttpRequest and its HttpResponse belong to one handler call. HttpServer's Listen
// and Serve are called by one thread; Shutdown from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qarn/value.h"
#include "session/cookie.h"

namespace tessim {

class CertificateStore;  // tls.h
using Cookie = session::Cookie;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Form fields in the order of their first appearance; each with its values in order. Adding
// and looking up a field take constant time (a form of many fields is read in linear time).
class FormValues {
 public:
  void Add(std::string_view name, std::string value);
  // The number of values of all fields.
  size_t Count() const { return count_; }
  // The first value of the field; empty when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  const std::vector<std::pair<std::string, std::vector<std::string>>>& Fields() const {
    return fields_;
  }
  bool empty() const { return fields_.empty(); }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> fields_;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
  size_t count_ = 0;
};

// Parses "a=1&b=x+y&c=%41" into values ("+" is a blank); pairs with bad escapes are skipped
// and counted in the result. Parsing stops once `into` holds maxValues values; *tooMany then
// tells that pairs were left.
int ParseQuery(std::string_view query, FormValues& into, size_t maxValues = SIZE_MAX,
               bool* tooMany = nullptr);

// A file part of a multipart form, already on disk.
struct UploadedFile {
  std::string field;        // form field name
  std::string fileName;     // the client's file name, last path element only
  std::string contentType;  // as the client sent it
  std::string tempPath;     // the bytes; removed after the request unless moved away
  int64_t size = 0;
  std::string md5;          // hex digest of the bytes
  std::string error;        // not empty: the file could not be stored completely
};

class HttpRequest : public session::CookieReader {
 public:
  std::string method;       // "GET", "POST", ...
  std::string target;       // as sent: path and query
  std::string path;         // decoded and normalised
  std::string rawQuery;     // after "?", not decoded
  std::string host;         // the Host header
  std::string remoteAddress;  // "ip:port"
  bool tls = false;           // the connection speaks TLS
  int versionMajor = 1, versionMinor = 1;
  HeaderList headers;
  std::vector<std::pair<std::string, std::string>> cookies;  // in the order sent
  FormValues form;   // body fields first, then query fields
  FormValues query;  // query fields only
  std::vector<UploadedFile> files;
  std::string body;  // bodies that are neither url-encoded nor multipart forms

  // The first header of that name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  std::optional<std::string> FirstCookie(std::string_view name) const override;
  // The first value of a form field, query or body.
  std::string FormValue(std::string_view name) const { return form.Get(name); }
};

class HttpResponse : public session::CookieWriter {
 public:
  int status = 200;
  std::string body;
  // Sent in place of body when not empty: bytes that outlive the reply (a compiled-in file),
  // written from where they lie, never copied.
  std::string_view sharedBody;
  // Keeps sharedBody's bytes alive until the reply is written, when nothing else does.
  std::shared_ptr<const void> sharedOwner;

  // Replaces every header of that name; CR and LF in values become blanks.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  // The first header of that name; empty when absent.
  std::string Header(std::string_view name) const;
  const HeaderList& headers() const { return headers_; }

  void SetCookie(const Cookie& cookie) override;
  const std::vector<Cookie>& cookies() const { return cookies_; }

  // A redirect to url (bytes that may not stand in a header are percent-encoded).
  void Redirect(std::string_view url, int code = 302);
  // A plain-text answer: the text and a line end.
  void Error(int code, std::string_view text);
  // Ends the request without an answer: the connection is closed.
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

 private:
  HeaderList headers_;
  std::vector<Cookie> cookies_;
  bool aborted_ = false;
};

using Handler = std::function<void(HttpRequest&, HttpResponse&)>;

// The reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string_view StatusText(int code);
// The Set-Cookie header value of a cookie; bytes a cookie value cannot hold are dropped.
std::string SetCookieHeader(const Cookie& cookie);
// The content type for a file extension (".css", case-insensitive); empty when unknown.
std::string_view ContentTypeByExtension(std::string_view ext);

// The script policy of every HTML answer: scripts only from this server's files or inline
// with the answer's nonce (never inline handlers or javascript: URLs), no plugins, no
// <base>, framed only by this site's own pages. 'report-sample' lets a violation name the
// start of the code it refused. The page handler sets it with a nonce on every answer; any
// other HTML answer without a policy gets it without one when it is written.
std::string ScriptPolicy(std::string_view nonce);

// A time as an HTTP date ("Tue, 15 Dec 2026 10:03:14 GMT"), and back; none for a text in
// another form.
std::string HttpDate(int64_t unixSeconds);
std::optional<int64_t> ParseHttpDate(std::string_view text);

// What one request's body may hold.
struct BodyLimits {
  int64_t maxBodyBytes = int64_t{32} << 20;    // forms and other bodies
  int64_t maxUploadBytes = int64_t{4} << 30;   // multipart forms
  bool storeFiles = true;  // false: file parts are read and dropped, nothing goes to disk
};

struct ServerOptions {
  int threads = 0;  // I/O threads; 0: hardware threads, at least 4
  int maxHandlerThreads = 256;
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};  // the whole header
  // The longest wait for body bytes, and the time a body may take beyond what minBodyRate
  // gives it: a body must arrive within readTimeout + received bytes / minBodyRate.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
  int64_t minBodyRate = 4096;  // bytes per second
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  int64_t maxBodyBytes = BodyLimits{}.maxBodyBytes;
  int64_t maxUploadBytes = BodyLimits{}.maxUploadBytes;
  // Called when a request's header has been read: the limits of its body (a visitor without
  // a login gets small ones). Empty: maxBodyBytes, maxUploadBytes, files stored.
  std::function<BodyLimits(const HttpRequest&)> bodyLimits;
  uint32_t maxHeaderBytes = 64 << 10;
  size_t maxFormFields = 10000;  // query and body fields together; more is refused with 413
  // Open connections; more are answered 503 and closed. Also kept below the process's
  // descriptor limit.
  size_t maxConnections = 10000;
  std::string uploadDir = ".tmp";
  // When set, connections speak TLS with certificates from this store (tls.h).
  std::shared_ptr<CertificateStore> certificates;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket on "host:port" (an empty host: every address; "[::1]:80"
  // for IPv6; port 0 picks a free one).
  std::optional<qarn::Error> Listen(std::string_view address);
  // Accepts on a copy of an open listening socket, which other servers may share.
  std::optional<qarn::Error> ListenOn(int listeningSocket);
  uint16_t Port() const;
  // Serves until Shutdown; returns at once when not listening or already shut down.
  void Serve();
  // Stops accepting, closes idle connections, lets running requests finish, and waits until
  // Serve has ended (not when called from a handler, which would wait for itself).
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessim
