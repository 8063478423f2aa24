#include "tessim/login.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "qarn/logging.h"
#include "tessim/internal/login_throttle.h"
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

class Login {
 public:
  Login(Server& server, bool multi, std::shared_ptr<UserSource> users, Handler next)
      : server_(server),
        multi_(multi),
        users_(std::move(users)),
        next_(std::move(next)),
        failed_(std::make_shared<internal::LoginThrottle>()) {}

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
    std::string user = request.FormValue("User");
    if (int64_t wait = failed_->Wait(source, user)) {
      reply.SetHeader("Retry-After", std::to_string(wait));
      return reply.Error(429, "Too many failed logins: try again later");
    }
    if (!validateUser(*users_, user, request.FormValue("Password"))) {
      failed_->Failed(source, user);
      removeSession(request, reply);
      DeleteUserCookie(reply, server_.Secure);
      reply.Redirect(LoginRedirect(request.path));
      return;
    }
    failed_->Succeeded(source, user);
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
  std::shared_ptr<internal::LoginThrottle> failed_;  // shared by the copies of the handler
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
