// The LDAP user source: a service bind, a subtree search for the user's entry, and a bind as
// that entry with the given password.
#include <ldap.h>

#include <memory>

#include "qarn/format.h"
#include "tessim/internal/sources.h"
#include "tessim/users.h"

namespace tessim {

namespace {

// A dead server must not hold a request forever.
constexpr int kConnectSeconds = 10;
// Each synchronous operation on the connection (binds and the search) may take at most this many
// seconds; connecting has its own limit above.
constexpr int kOperationSeconds = 30;

// The deleter of the connection handle, so that every return of Check unbinds and frees the
// connection; a null handle is never passed to it, since unique_ptr skips its deleter for null.
struct Unbind {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
struct FreeMessage {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};

// Builds the error text from the step's name and libldap's message for the result code.
qarn::Error ldapError(std::string_view step, int rc) {
  return qarn::Error{"ldap: " + std::string(step) + ": " + ldap_err2string(rc)};
}

// A simple bind; an empty password would be an unauthenticated bind that always succeeds.
std::optional<qarn::Error> simpleBind(LDAP* ld, std::string_view step, const std::string& dn,
                                      std::string_view password) {
  if (password.empty()) return qarn::Error{"ldap: " + std::string(step) + ": empty password"};
  // The credential points at the caller's bytes with an explicit length, so the password needs no
  // terminating NUL; it must stay alive for the duration of the call.
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return ldapError(step, rc);
  return std::nullopt;
}

// libldap sets up its global options on the first call of any thread, without a lock:
// concurrent first logins raced on them. Do it once, before any connection.
void initialiseLibrary() {
  // A function-local static is initialised exactly once, and other threads wait until it is;
  // reading an option on a null handle makes libldap set up its global options inside that one
  // initialisation.
  static const bool done = [] {
    int version = 0;
    ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    return true;
  }();
  (void)done;
}

class LdapSource final : public UserSource {
 public:
  // Missing settings are not checked here: an empty server is refused at each Check, and an empty
  // service password is refused at the service bind.
  explicit LdapSource(const qarn::Graph& config) {
    qarn::Graph ldap = config.Node("ldap");
    server_ = ldap.Node("server").String();
    user_ = ldap.Node("user").String();
    password_ = ldap.Node("password").String();
    basedn_ = ldap.Node("basedn").String();
  }

  // A new connection for every check: service bind, a search for exactly one matching entry, then
  // a bind as that entry with the given password; the handle is unbound on every return.
  std::optional<qarn::Error> Check(std::string_view user, std::string_view password) override {
    if (password.empty()) return qarn::Error{"ldap: empty password for user " + std::string(user)};
    if (server_.empty()) return qarn::Error{"ldap: no server in the configuration"};

    initialiseLibrary();
    LDAP* raw = nullptr;
    // The unique_ptr takes the handle before rc is checked, so a handle set up on a failing call
    // is still released.
    int rc = ldap_initialize(&raw, ("ldap://" + server_).c_str());
    std::unique_ptr<LDAP, Unbind> ld(raw);
    if (rc != LDAP_SUCCESS) return ldapError("connect " + server_, rc);
    int version = LDAP_VERSION3;
    int deref = LDAP_DEREF_NEVER;
    timeval connect{kConnectSeconds, 0};
    timeval operation{kOperationSeconds, 0};
    // The options must be set before the first operation, which is the service bind, because that
    // is when the connection is made and the timeouts apply.
    ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(raw, LDAP_OPT_DEREF, &deref);
    ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &connect);
    ldap_set_option(raw, LDAP_OPT_TIMEOUT, &operation);

    if (auto err = simpleBind(raw, "service bind", user_, password_)) return err;

    // The user name is escaped, so a name such as "a*" matches only the literal uid and not every
    // uid beginning with "a".
    std::string filter = "(&(objectClass=organizationalPerson)(uid=" +
                         EscapeFilterValue(user) + "))";
    // Only the entry's name is needed; the array is writable because the search takes char**.
    char dnOnly[] = "dn";
    char* attrs[] = {dnOnly, nullptr};
    LDAPMessage* found = nullptr;
    rc = ldap_search_ext_s(raw, basedn_.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0,
                           nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &found);
    std::unique_ptr<LDAPMessage, FreeMessage> result(found);
    if (rc != LDAP_SUCCESS) return ldapError("search", rc);
    // Zero entries means an unknown user, and two or more would leave it unclear which entry to
    // bind as; both cases are refused with the count.
    int entries = ldap_count_entries(raw, found);
    if (entries != 1) {
      return qarn::Error{qarn::Sprintf("ldap: %d entries for user %q", entries, user)};
    }
    // ldap_get_dn allocates its result, so it is copied into a std::string and freed before the
    // bind.
    char* dn = ldap_get_dn(raw, ldap_first_entry(raw, found));
    if (!dn) return qarn::Error{"ldap: entry without a name"};
    std::string entry(dn);
    ldap_memfree(dn);
    // The second bind runs on the same connection; only a correct password for that DN succeeds.
    return simpleBind(raw, "user bind", entry, password);
  }

 private:
  std::string server_, user_, password_, basedn_;
};

}  // namespace

// Backslash-escapes the five characters that are special in a filter value, writing each as a
// backslash followed by the byte in hex; all other bytes, including non-ASCII ones, pass
// unchanged.
std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      out += '\\';
      qarn::AppendHexByte(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

namespace internal {

std::unique_ptr<UserSource> newLdapSource(const qarn::Graph& config) {
  return std::make_unique<LdapSource>(config);
}

}  // namespace internal

}  // namespace tessim
