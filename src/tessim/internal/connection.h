// One HTTP connection, over plain TCP or TLS (a Stream for which kIsTls holds: its handshake
// comes first, within the header time-out). Included only by tessim's .cpp files: it pulls
// in the transport library.
//
// States: (handshake ->) idle (waiting for the first byte of a request) -> reading (header, then body) ->
// handling (on a handler thread; no I/O pending) -> writing -> idle again or closed. All
// I/O runs on the connection's strand.
//
// Memory per connection follows what arrives: the read buffer starts small, and the body
// chunk starts at a few KiB (never more than the body's rest) and doubles while reads fill
// it, so a connection that trickles holds little.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "qarn/logging.h"
#include "tessim/http.h"
#include "tessim/internal/body.h"
#include "tessim/internal/worker_pool.h"
#include "vantor/fn/path.h"

namespace tessim::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }
inline beast::string_view bv(std::string_view v) { return {v.data(), v.size()}; }

// True on a thread while it runs a request handler.
inline thread_local bool inHandler = false;

struct ServerCore;

// Counted by its server from construction until the last member of the connection (its
// socket and timer, which belong to the server's io_context) is gone: the server ends only
// after that.
class ConnectionBase {
 public:
  explicit ConnectionBase(ServerCore& core);
  virtual ~ConnectionBase();
  // Closes the connection when it waits for a request; otherwise after the current reply.
  virtual void closeIfIdle() = 0;

 protected:
  ServerCore& core_;
};

// What connections need of their server.
struct ServerCore {
  explicit ServerCore(Handler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), workers(static_cast<size_t>(options.maxHandlerThreads)) {}

  void add(ConnectionBase* c, std::weak_ptr<ConnectionBase> w) {
    std::lock_guard lock(connMu);
    conns.emplace(c, std::move(w));
  }
  void remove(ConnectionBase* c) {
    std::lock_guard lock(connMu);
    conns.erase(c);
    --open;
    if (open.load() == 0) allGone.notify_all();
  }
  // Until every connection is destroyed; once the io_context has run out of work, only
  // handler threads still dropping their last reference can hold one.
  void waitForConnections() {
    std::unique_lock lock(connMu);
    allGone.wait(lock, [this] { return open.load() == 0; });
  }
  BodyLimits limitsFor(const HttpRequest& r) const {
    if (options.bodyLimits) return options.bodyLimits(r);
    return BodyLimits{options.maxBodyBytes, options.maxUploadBytes, true};
  }
  void closeIdle() {
    std::vector<std::shared_ptr<ConnectionBase>> live;
    {
      std::lock_guard lock(connMu);
      for (auto& [p, w] : conns) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& c : live) c->closeIfIdle();
  }

  Handler handler;
  ServerOptions options;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open{0};  // connections made and not yet destroyed
  std::mutex connMu;
  std::condition_variable allGone;
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> conns;
  WorkerPool workers;
};

inline ConnectionBase::ConnectionBase(ServerCore& core) : core_(core) { ++core_.open; }
inline ConnectionBase::~ConnectionBase() { core_.remove(this); }

// Specialised to true for TLS streams by the file that makes them.
template <class Stream>
inline constexpr bool kIsTls = false;

template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream&& stream, ServerCore& core, std::string remote)
      : ConnectionBase(core), stream_(std::move(stream)), remote_(std::move(remote)) {}

  void start() {
    core_.add(this, this->weak_from_this());
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  void closeIfIdle() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) {
        self->close();
      } else {
        self->closeAfter_ = true;
      }
    });
  }

 private:
  using Parser = http::request_parser<http::buffer_body>;
  static constexpr size_t kFirstChunk = 4 << 10;
  static constexpr size_t kChunk = 64 << 10;

  auto& lowest() { return beast::get_lowest_layer(stream_); }

  void begin() {
    if constexpr (kIsTls<Stream>) {
      // Idle meanwhile: a shutdown closes a connection that has not finished its handshake.
      idle_ = true;
      lowest().expires_after(core_.options.headerTimeout);
      stream_.async_handshake(Stream::server, [self = this->shared_from_this()](beast::error_code ec) {
        self->idle_ = false;
        if (ec) return self->close();
        self->waitForRequest();
      });
    } else {
      waitForRequest();
    }
  }

  void waitForRequest() {
    if (core_.stopping || closeAfter_) return close();
    if (buffer_.size() > 0) return readHeader();  // a pipelined request
    if (buffer_.capacity() > kChunk / 4) buffer_.shrink_to_fit();  // a large header has passed
    idle_ = true;
    lowest().expires_after(core_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                       beast::error_code ec, size_t n) {
      self->idle_ = false;
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readHeader();
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(core_.options.maxHeaderBytes);
    // The body's limit depends on the request; set after the header, checked by us.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest().expires_after(core_.options.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return fail(431, "request header too large");
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted) {
      return close();
    }
    if (ec) return fail(400, "malformed request");

    auto& h = parser_->get();
    // A coding other than chunked last leaves the body's end unknown: refused, or its bytes
    // would be read as the next request.
    if (h.find(http::field::transfer_encoding) != h.end() && !parser_->chunked()) {
      return fail(400, "malformed request");
    }
    request_ = std::make_unique<HttpRequest>();
    HttpRequest& r = *request_;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    r.versionMajor = static_cast<int>(h.version() / 10);
    r.versionMinor = static_cast<int>(h.version() % 10);
    r.remoteAddress = remote_;
    r.tls = kIsTls<Stream>;
    for (const auto& f : h) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (f.name() == http::field::cookie) parseCookies(sv(f.value()), r);
    }
    r.host = r.Header("Host");

    std::string_view target = r.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {  // absolute form
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    if (rawPath.starts_with("/")) {
      auto path = vantor::fn::NormalizePath(rawPath);
      if (!path.ok()) return fail(400, path.errorText());
      r.path = std::move(path.value);
    } else {
      r.path = std::string(rawPath);  // "*" and other forms no route takes
    }
    bool tooMany = false;
    if (int bad = ParseQuery(r.rawQuery, r.query, core_.options.maxFormFields, &tooMany)) {
      QLOG("http: query pairs with bad escapes skipped:", bad);
    }
    if (tooMany) return fail(413, "too many form fields");

    // A request without a body reads none: its limits (for the app, the session and user
    // cookie of the request) are not asked for.
    body_ = std::make_unique<BodyReader>(r, core_.options, parser_->is_done() ? BodyLimits{} : core_.limitsFor(r));
    if (auto length = parser_->content_length(); length && *length > static_cast<uint64_t>(body_->limit())) {
      return fail(413, "request body too large");
    }
    parser_->body_limit(static_cast<uint64_t>(body_->limit()));
    bodyStart_ = std::chrono::steady_clock::now();
    bodyBytes_ = 0;
    if (parser_->is_done()) return finishBody();
    if (r.versionMinor >= 1 && strcasecmp(r.Header("Expect").c_str(), "100-continue") == 0) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(core_.options.writeTimeout);
      return net::async_write(stream_, net::buffer(kContinue, sizeof kContinue - 1),
                              [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->close();
                                self->readBody();
                              });
    }
    readBody();
  }

  static void parseCookies(std::string_view header, HttpRequest& r) {
    size_t pos = 0;
    while (pos < header.size()) {
      size_t semi = header.find(';', pos);
      if (semi == std::string_view::npos) semi = header.size();
      std::string_view pair = TrimBlanks(header.substr(pos, semi - pos));
      pos = semi + 1;
      size_t eq = pair.find('=');
      if (eq == 0 || eq == std::string_view::npos) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      r.cookies.emplace_back(std::string(pair.substr(0, eq)), std::string(value));
    }
  }

  void readBody() {
    size_t want = chunkSize_ == 0 ? kFirstChunk : chunkSize_;
    if (chunkFilled_ && want < kChunk) want *= 2;
    if (auto rest = parser_->content_length_remaining(); rest && *rest > 0 && *rest < want) {
      want = static_cast<size_t>(*rest);
    }
    if (want != chunkSize_) {
      chunk_.reset(new char[want]);  // not zero-filled: only what arrives is touched
      chunkSize_ = want;
    }
    parser_->get().body().data = chunk_.get();
    parser_->get().body().size = chunkSize_;
    // Every wait for body bytes is bounded, and so is the whole body: it must keep the
    // minimum rate, or a client sending a byte a second would hold the connection forever.
    auto now = std::chrono::steady_clock::now();
    auto rate = std::max<int64_t>(1, core_.options.minBodyRate);
    auto earned = std::chrono::milliseconds(bodyBytes_ / rate * 1000 + bodyBytes_ % rate * 1000 / rate);
    lowest().expires_at(std::min(now + core_.options.readTimeout, bodyStart_ + core_.options.readTimeout + earned));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, size_t) {
                            self->onBody(ec);
                          });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) return fail(413, "request body too large");
    // A body the parser cannot read (a broken chunk) is answered; a client that went away
    // or a deadline only closes.
    if (ec && &ec.category() == &http::make_error_code(http::error::bad_chunk).category() && ec != http::error::partial_message) {
      return fail(400, "malformed request");
    }
    if (ec) return close();
    size_t got = chunkSize_ - parser_->get().body().size;
    chunkFilled_ = got == chunkSize_;
    bodyBytes_ += static_cast<int64_t>(got);
    if (got > 0) {
      if (auto f = body_->Feed(std::string_view(chunk_.get(), got))) return fail(f->status, f->text);
    }
    if (parser_->is_done()) return finishBody();
    readBody();
  }

  void finishBody() {
    if (auto f = body_->Finish()) return fail(f->status, f->text);
    keepAlive_ = parser_->get().keep_alive();
    parser_.reset();
    body_.reset();
    chunk_.reset();
    chunkSize_ = 0;
    chunkFilled_ = false;
    auto work = net::prefer(stream_.get_executor(), net::execution::outstanding_work.tracked);
    core_.workers.Post([self = this->shared_from_this(), work] {
      self->handle();
      net::post(work, [self] { self->write(); });
    });
  }

  // On a handler thread: no I/O of this connection is pending meanwhile.
  void handle() {
    response_ = std::make_unique<HttpResponse>();
    inHandler = true;
    try {
      core_.handler(*request_, *response_);
    } catch (const std::exception& e) {
      QLOG("request failed:", qarn::logging::LogValue(request_->method), qarn::logging::LogValue(request_->path), qarn::logging::LogValue(e.what()));
      response_->Abort();
    } catch (...) {
      QLOG("request failed:", qarn::logging::LogValue(request_->method), qarn::logging::LogValue(request_->path));
      response_->Abort();
    }
    inHandler = false;
  }

  void write() {
    if (response_->aborted()) return close();
    // A handler may end the connection after its reply ("Connection: close").
    bool keep = keepAlive_ && !core_.stopping && !closeAfter_ &&
                strcasecmp(response_->Header("Connection").c_str(), "close") != 0;
    send(*response_, keep, request_->method == "HEAD");
  }

  void send(HttpResponse& resp, bool keep, bool head) {
    if (!resp.sharedBody.empty()) {
      auto res = std::make_shared<http::response<http::span_body<const char>>>();
      fillHeader(*res, resp, keep);
      if (head) {
        res->content_length(resp.sharedBody.size());
      } else {
        res->body() = beast::span<const char>(resp.sharedBody.data(), resp.sharedBody.size());
        res->prepare_payload();
      }
      return transmit(std::move(res), keep);
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    fillHeader(*res, resp, keep);
    if (resp.status == 304) {
      // No body and no length: a length here would have to be the file's.
    } else if (head) {
      res->content_length(resp.body.size());
    } else {
      res->body() = std::move(resp.body);
      res->prepare_payload();
    }
    transmit(std::move(res), keep);
  }

  template <class Message>
  void fillHeader(Message& res, const HttpResponse& resp, bool keep) {
    res.version(request_ ? request_->versionMajor * 10 + request_->versionMinor : 11);
    res.result(static_cast<unsigned>(resp.status));
    res.reason(bv(StatusText(resp.status)));
    for (auto& [name, value] : resp.headers()) res.insert(bv(name), bv(value));
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDate());
    // No HTML answer goes out without a script policy (redirects, refusals, other handlers).
    constexpr std::string_view kPolicy = "Content-Security-Policy";
    if (auto type = res.find(http::field::content_type); type != res.end() &&
        std::string_view(type->value().data(), type->value().size()).starts_with("text/html") &&
        res.find(bv(kPolicy)) == res.end()) {
      res.set(bv(kPolicy), bv(ScriptPolicy({})));
    }
    for (const Cookie& c : resp.cookies()) res.insert(http::field::set_cookie, SetCookieHeader(c));
    res.keep_alive(keep);
  }

  template <class Message>
  void transmit(std::shared_ptr<Message> res, bool keep) {
    lowest().expires_after(core_.options.writeTimeout);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, keep](beast::error_code ec, size_t) {
      self->endRequest();
      if (ec || !keep) return self->close();
      self->waitForRequest();
    });
  }

  // The time now as an HTTP date, made once a second.
  static std::string httpDate() {
    thread_local time_t last = -1;
    thread_local std::string text;
    time_t now = ::time(nullptr);
    if (now != last) {
      text = HttpDate(now);
      last = now;
    }
    return text;
  }

  // Answers a request the server itself refuses, then closes.
  void fail(int status, std::string_view text) {
    body_.reset();
    HttpResponse resp;
    resp.Error(status, text);
    send(resp, false, false);
  }

  void endRequest() {
    body_.reset();  // before the request it writes into
    if (request_) RemoveUploads(*request_);
    request_.reset();
    response_.reset();
    parser_.reset();
  }

  void close() {
    endRequest();
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    lowest().socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::unique_ptr<char[]> chunk_;
  size_t chunkSize_ = 0;
  bool chunkFilled_ = false;
  std::chrono::steady_clock::time_point bodyStart_;
  int64_t bodyBytes_ = 0;
  std::unique_ptr<HttpRequest> request_;
  std::unique_ptr<BodyReader> body_;
  std::unique_ptr<HttpResponse> response_;
  bool idle_ = false;
  bool closeAfter_ = false;
  bool keepAlive_ = false;
  bool closed_ = false;
};

}  // namespace tessim::internal
