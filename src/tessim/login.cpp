#include "tessim/login.h"

#include "qarn/logging.h"
#include "tessim/user_cookie.h"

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
void replaceCookie(Request& request, std::string_view name, std::optional<std::string> value) {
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

// The path as a query value: what would end or split the value is percent-encoded.
std::string queryValue(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '&' || c == '+' || c == '#') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class Login {
 public:
  Login(LoginSettings settings, Handler next)
      : settings_(std::move(settings)), next_(std::move(next)) {}

  void operator()(Request& request, Response& reply) {
    if (!request.FormValue("Logout").empty()) {
      removeSession(request, reply);
      DeleteUserCookie(reply, settings_.secure);
      // Without the old cookies the page handler makes a fresh session for nobody.
      replaceCookie(request, kUserCookieName, std::nullopt);
      next_(request, reply);
      return;
    }
    if (request.FormValue("Login").empty()) {
      next_(request, reply);
      return;
    }
    std::string user = request.FormValue("User");
    if (!settings_.users ||
        !validateUser(*settings_.users, user, request.FormValue("Password"))) {
      removeSession(request, reply);
      DeleteUserCookie(reply, settings_.secure);
      reply.Redirect("/login?redirect=" + queryValue(request.path));
      return;
    }
    // A new session id at every login, so an id known before cannot ride on it.
    removeSession(request, reply);
    SessionContext s = settings_.convertRequest(request, reply);
    if (!s.session) {
      reply.Error(429, "Number of open sessions exceeded");
      return;
    }
    // Made just now, so no other request can use this context yet.
    s.context.NodeSet("user", user);
    SetUserCookie(reply, user, settings_.secure);
    // The page handler must find this session and this user, not others from old cookies.
    replaceCookie(request, settings_.sessionCookie, s.session->ID());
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
  void removeSession(Request& request, Response& reply) {
    if (session::SessionPtr s = settings_.sessions->Get(request)) {
      settings_.sessions->Remove(s, reply);
    }
    replaceCookie(request, settings_.sessionCookie, std::nullopt);
  }

  LoginSettings settings_;
  Handler next_;
};

}  // namespace

bool IsLocalRedirect(std::string_view target) {
  if (target.size() < 1 || target[0] != '/') return false;
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Handler LoginAdapter(LoginSettings settings, Handler next) {
  return Login(std::move(settings), std::move(next));
}

}  // namespace tessim
