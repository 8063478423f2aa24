#include "tessim/login.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "qarn/logging.h"
#include "tessim/page.h"
#include "tessim/user_cookie.h"
#include "tessim/users.h"

namespace tessim {

namespace {

bool validateUser(UserSource& users, const std::string& user, const std::string& password) {
  if (auto err = users.Check(user, password)) {
    QLOG(qarn::logging::LogValue(err->text));
    return false;
  }
  return true;
}

// The request's cookie of that name replaced by value, or removed when value is none.
void replaceCookie(HttpRequest& request, std::string_view name, std::optional<std::string> value) {
  std::erase_if(request.cookies, [&](const auto& c) { return c.first == name; });
  if (value) request.cookies.insert(request.cookies.begin(), {std::string(name), *value});
}

// The field holds the one value.
void setField(FormValues& form, std::string_view name, const std::string& value) {
  FormValues out;
  for (const auto& [field, values] : form.Fields()) {
    if (field == name) continue;
    for (const std::string& v : values) out.Add(field, v);
  }
  out.Add(name, value);
  form = std::move(out);
}

// The address of "ip:port" or "[ip]:port".
std::string sourceOf(const std::string& remote) {
  size_t colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// Failed logins per source address: after kFreeFailures in a row, a source must wait before
// its next attempt, twice as long after each further failure (up to kMaxWait). A login that
// succeeds forgets the source.
class FailedLogins {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr size_t kMaxSources = 10000;

  // Seconds the source must still wait; 0 when it may try.
  int64_t Wait(const std::string& source) {
    std::lock_guard lock(mu_);
    auto it = sources_.find(source);
    if (it == sources_.end()) return 0;
    auto left = it->second.until - Clock::now();
    return left <= Clock::duration::zero()
               ? 0
               : std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::seconds(1) -
                                                                  std::chrono::nanoseconds(1))
                     .count();
  }
  void Failed(const std::string& source) {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (sources_.size() >= kMaxSources) {
      std::erase_if(sources_, [&](const auto& e) { return e.second.until + kMaxWait < now; });
      if (sources_.size() >= kMaxSources) sources_.clear();
    }
    Entry& e = sources_[source];
    ++e.failures;
    if (e.failures >= kFreeFailures) {
      int shift = std::min(e.failures - kFreeFailures, 6);
      e.until = now + std::min<Clock::duration>(std::chrono::seconds(1) * (1 << shift), kMaxWait);
    }
  }
  void Succeeded(const std::string& source) {
    std::lock_guard lock(mu_);
    sources_.erase(source);
  }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point until{};
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> sources_;
};

class Login {
 public:
  Login(Server& server, bool multi, std::shared_ptr<UserSource> users, Handler next)
      : server_(server),
        multi_(multi),
        users_(std::move(users)),
        next_(std::move(next)),
        failed_(std::make_shared<FailedLogins>()) {}

  void operator()(HttpRequest& request, HttpResponse& reply) {
    bool logout = !request.FormValue("Logout").empty();
    // A link or an image must not log anyone in or out, and a password never stands in a URL
    // that a GET would leave in histories and logs.
    if ((logout || !request.FormValue("Login").empty()) && request.method != "POST") {
      reply.SetHeader("Allow", "POST");
      return reply.Error(405, "Login and Logout need a POST request");
    }
    if (logout) {
      // Every value issued to the user so far ends, also copies kept elsewhere.
      for (const std::string& user : {UserCookieValue(request), sessionUser(request)}) {
        if (!user.empty() && user != "nobody" && user != server_.DefaultUser) RevokeUserCookies(user);
      }
      removeSession(request, reply);
      DeleteUserCookie(reply, server_.Secure);
      // Without the old cookies the page handler makes a fresh session for nobody.
      replaceCookie(request, kUserCookieName, std::nullopt);
      next_(request, reply);
      return;
    }
    if (request.FormValue("Login").empty()) {
      next_(request, reply);
      return;
    }
    if (FormNodes(request.form) > kMaxFormNodes) return reply.Error(413, "too many form fields");
    std::string source = sourceOf(request.remoteAddress);
    if (int64_t wait = failed_->Wait(source)) {
      reply.SetHeader("Retry-After", std::to_string(wait));
      return reply.Error(429, "Too many failed logins: try again later");
    }
    std::string user = request.FormValue("User");
    if (!validateUser(*users_, user, request.FormValue("Password"))) {
      failed_->Failed(source);
      removeSession(request, reply);
      DeleteUserCookie(reply, server_.Secure);
      reply.Redirect(LoginRedirect(request.path));
      return;
    }
    failed_->Succeeded(source);
    // A new session id at every login, so an id known before cannot ride on it.
    removeSession(request, reply);
    std::string id;
    {
      std::unique_ptr<Request> page = ConvertRequest(request, reply, multi_, server_);
      if (!page) {
        reply.Error(429, "Number of open sessions exceeded");
        return;
      }
      page->session.SetUser(user);
      id = page->session.session->ID();
    }  // the request lock is released before the page handler takes it
    SetUserCookie(reply, user, server_.Secure);
    // The page handler must find this session and this user, not others from old cookies.
    replaceCookie(request, server_.Sessions->SessIDCookieName(), id);
    replaceCookie(request, kUserCookieName, UserCookie()->Encode(user));
    setField(request.form, "user", user);

    std::string target = request.FormValue("redirect");
    if (IsLocalRedirect(target)) {
      reply.Redirect(target);
      return;
    }
    next_(request, reply);
  }

 private:
  std::string sessionUser(const HttpRequest& request) {
    session::SessionPtr s = server_.Sessions->Get(request);
    return s ? SessionUser(*s) : std::string();
  }

  void removeSession(HttpRequest& request, HttpResponse& reply) {
    if (session::SessionPtr s = server_.Sessions->Get(request)) server_.Sessions->Remove(s, reply);
    replaceCookie(request, server_.Sessions->SessIDCookieName(), std::nullopt);
  }

  Server& server_;
  bool multi_;
  std::shared_ptr<UserSource> users_;
  Handler next_;
  std::shared_ptr<FailedLogins> failed_;  // shared by the copies of the handler
};

}  // namespace

bool IsLocalRedirect(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::function<Handler(Handler)> LoginAdapter(Server& server, bool multi, std::string_view method) {
  if (!server.UserDb) server.UserDb = std::make_shared<UserDb>();
  UserSourceSettings settings;
  settings.userDb = server.UserDb;
  settings.config = server.Config;
  // The users file and the password file lie in the server's home; without one, their
  // relative names mean the folder above the working directory.
  if (!server.Paths.home.empty()) {
    settings.usersFile = server.Paths.home + "/users.db";
    settings.htpasswdFile = server.Paths.home + "/htpasswd";
  }
  std::shared_ptr<UserSource> users = NewUserSource(method, std::move(settings));
  return [&server, multi, users](Handler next) -> Handler {
    return Login(server, multi, users, std::move(next));
  };
}

}  // namespace tessim
