#include "tessim/login.h"

#include <memory>
#include <optional>
#include <string>

#include "qarn/logging.h"
#include "tessim/page.h"
#include "tessim/user_cookie.h"
#include "tessim/users.h"

namespace tessim {

namespace {

bool validateUser(UserSource& users, const std::string& user, const std::string& password) {
  if (auto err = users.Check(user, password)) {
    QLOG(err->text);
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

class Login {
 public:
  Login(Server& server, bool multi, std::shared_ptr<UserSource> users, Handler next)
      : server_(server), multi_(multi), users_(std::move(users)), next_(std::move(next)) {}

  void operator()(HttpRequest& request, HttpResponse& reply) {
    if (!request.FormValue("Logout").empty()) {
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
    std::string user = request.FormValue("User");
    if (!validateUser(*users_, user, request.FormValue("Password"))) {
      removeSession(request, reply);
      DeleteUserCookie(reply, server_.Secure);
      reply.Redirect(LoginRedirect(request.path));
      return;
    }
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
  void removeSession(HttpRequest& request, HttpResponse& reply) {
    if (session::SessionPtr s = server_.Sessions->Get(request)) server_.Sessions->Remove(s, reply);
    replaceCookie(request, server_.Sessions->SessIDCookieName(), std::nullopt);
  }

  Server& server_;
  bool multi_;
  std::shared_ptr<UserSource> users_;
  Handler next_;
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
  std::shared_ptr<UserSource> users = NewUserSource(method, std::move(settings));
  return [&server, multi, users](Handler next) -> Handler {
    return Login(server, multi, users, std::move(next));
  };
}

}  // namespace tessim
