/*
 * Checks a user's password against a hash stored in a user table, and picks the checking source by
 * login method. TableSource gets its table from the shared UserDb, opening the users file on first
 * use for the "sqlite" method, and UsersFile answers each lookup with one SQLite query under a
 * mutex. "htaccess" and "ldap" go to the internal htpasswd and LDAP sources, and any other method
 * gets a source that refuses every login. The internal helpers compare hashes and spend hashing
 * work when a user has no password.
 */
#include "tessim/users.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <cstring>

#include "qarn/format.h"
#include "qarn/logging.h"
#include "tessim/internal/sources.h"
#include "vantor/password/password.h"
#include "vantor/sqlite/sqlite.h"

namespace tessim {

namespace internal {

// Compares SHA-256 digests rather than the strings, so CRYPTO_memcmp runs over 32 bytes whatever
// the input lengths; a hashing failure counts as a mismatch.
bool equalInConstantTime(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  if (!EVP_Digest(a.data(), a.size(), da, &na, EVP_sha256(), nullptr) ||
      !EVP_Digest(b.data(), b.size(), db, &nb, EVP_sha256(), nullptr) || na != nb) {
    return false;
  }
  return CRYPTO_memcmp(da, db, na) == 0;
}

bool isBcrypt(std::string_view stored) {
  return stored.starts_with("$2a$") || stored.starts_with("$2b$") ||
         stored.starts_with("$2x$") || stored.starts_with("$2y$");
}

bool cryptMatches(std::string_view stored, std::string_view password) {
  // crypt takes C strings: a NUL would cut the password short.
  if (password.find('\0') != std::string_view::npos ||
      stored.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string pw(password), setting(stored);
  // The work area is zeroed before crypt_rn uses it and cleansed afterwards, as is the password
  // copy.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* hash = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  // A null result or one starting with '*' is a failure; otherwise the whole hash text must equal
  // the stored one.
  bool ok = hash && hash[0] != '*' && equalInConstantTime(hash, stored);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

// Runs one password comparison against a hash that no password matches, so a check for a user
// without a password does hashing work like a real check.
void checkAgainstNothing(std::string_view password) {
  // A hash of random bytes, made once: it matches no password.
  static const std::string hash = [] {
    unsigned char bytes[16];
    // If random bytes fail the hash stays empty and every call does nothing.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
    return vantor::password::HashPassword(
        qarn::Hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
  }();
  if (!hash.empty()) (void)vantor::password::PasswordMatches(hash, password);
}

}  // namespace internal

namespace {

class UsersFile final : public UserTable {
 public:
  explicit UsersFile(std::unique_ptr<vantor::sqlite::Connection> db) : db_(std::move(db)) {}

  std::optional<std::string> Passwd(std::string_view user) override {
    std::lock_guard lock(mu_);
    // A statement is prepared for each lookup; mu_ keeps concurrent callers off the single
    // connection.
    auto st = db_->prepare(R"(select passwd from users where "user" = ?1)");
    if (!st.ok()) {
      QLOG("users file:", st.errorText());
      return std::nullopt;
    }
    st.value.bind(1, user);
    // No row, a NULL password or a failed step all give none.
    if (st.value.step() != SQLITE_ROW || st.value.columnIsNull(0)) return std::nullopt;
    return std::string(st.value.columnText(0));
  }

 private:
  std::mutex mu_;
  std::unique_ptr<vantor::sqlite::Connection> db_;  // guarded by mu_
};

// Methods "sql" and "sqlite": the table check.
class TableSource final : public UserSource {
 public:
  TableSource(std::string method, UserSourceSettings settings)
      : method_(std::move(method)), settings_(std::move(settings)) {}

  std::optional<qarn::Error> Check(std::string_view user, std::string_view password) override {
    std::shared_ptr<UserTable> table;
    // "sql" uses only a table already set on UserDb; "sqlite" opens the users file on first use
    // and returns an open error unchanged.
    if (settings_.userDb) table = settings_.userDb->Get();
    if (!table && settings_.userDb && method_ == "sqlite") {
      auto opened = settings_.userDb->GetOrOpen(settings_.usersFile);
      if (!opened.ok()) return opened.error;
      table = opened.value;
    }
    if (!table) return qarn::Error{"srv.UserDb is nil"};
    std::optional<std::string> stored = table->Passwd(user);
    // A missing user and an empty password are both refused after the same dummy comparison, with
    // messages naming which case it was.
    if (!stored || stored->empty()) {
      internal::checkAgainstNothing(password);
      return qarn::Error{"no password for user " + std::string(user)};
    }
    // Logged before the comparison, so the line appears for right and wrong passwords alike.
    QLOG("validateUser", qarn::logging::LogValue(user), method_);
    if (!TablePasswordMatches(*stored, password)) {
      return qarn::Error{"wrong password for user " + std::string(user)};
    }
    return std::nullopt;
  }

 private:
  std::string method_;
  UserSourceSettings settings_;
};

class RefusingSource final : public UserSource {
 public:
  explicit RefusingSource(std::string method) : method_(std::move(method)) {}
  std::optional<qarn::Error> Check(std::string_view, std::string_view) override {
    return qarn::Error{"unknown login method " + method_};
  }

 private:
  std::string method_;
};

}  // namespace

qarn::Result<std::shared_ptr<UserTable>> OpenUsersFile(const std::string& path) {
  auto db = vantor::sqlite::Connection::Open(path, false);
  if (!db.ok()) return qarn::Error{"cannot open " + path + ": " + db.errorText()};
  db.value->busyTimeout(vantor::sqlite::kBusyTimeoutMs);
  return std::shared_ptr<UserTable>(std::make_shared<UsersFile>(std::move(db.value)));
}

void UserDb::Set(std::shared_ptr<UserTable> table) {
  std::lock_guard lock(mu_);
  table_ = std::move(table);
}

std::shared_ptr<UserTable> UserDb::Get() const {
  std::lock_guard lock(mu_);
  return table_;
}

qarn::Result<std::shared_ptr<UserTable>> UserDb::GetOrOpen(const std::string& path) {
  std::lock_guard lock(mu_);
  // Under the lock, concurrent first calls open the file only once; a failed open leaves table_
  // empty, so the next call tries again.
  if (table_) return table_;
  QLOGF("opening %s\n", path);
  auto opened = OpenUsersFile(path);
  if (opened.ok()) table_ = opened.value;
  return opened;
}

bool TablePasswordMatches(std::string_view stored, std::string_view password) {
  // An empty stored value is refused before the password library sees it.
  if (stored.empty()) return false;  // an account without a password
  return vantor::password::PasswordMatches(stored, password);
}

std::unique_ptr<UserSource> NewUserSource(std::string_view method, UserSourceSettings settings) {
  if (method == "sql" || method == "sqlite") {
    return std::make_unique<TableSource>(std::string(method), std::move(settings));
  }
  if (method == "htaccess") return internal::newHtpasswdSource(settings.htpasswdFile);
  if (method == "ldap") return internal::newLdapSource(settings.config);
  // Unknown methods get a source rather than null, so a caller always has a Check that answers
  // with an error.
  return std::make_unique<RefusingSource>(std::string(method));
}

}  // namespace tessim
