// The record log table and the contacts database (the methods LogTable, AddUser, ListUsers
// and AddContact).
//
// Contacts live in the SQLite file ".conf/sql.db" below the server's working directory
// (FA's), table `contacts` (name, email, passwd: a bcrypt "$2b$" hash, emailverif: the code
// a contact confirms); nothing here creates the table. Each call opens its own connection.
#include <openssl/rand.h>

#include "qarn/log.h"
#include "qarn/logging.h"
#include "vantor/divore2/password.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"
#include "vantor/os/os.h"
#include "vantor/sqlobj/driver.h"
#include "vantor/sqlobj/sqlobj.h"

namespace vantor::fa {

namespace {

constexpr const char* kContactsDb = ".conf/sql.db";
constexpr const char* kLogFields[] = {"id", "uid", "in", "out", "x0", "x1", "y"};
constexpr size_t kCodeLength = 32;

qarn::Result<std::unique_ptr<sqlobj::Conn>> openContacts(const std::string& workingDir) {
  return sqlobj::FindDriver("sqlite")->Connect(workingDir + "/" + kContactsDb);
}

}  // namespace

namespace internal {

// Letters "A" to "Y", each with probability 1/25: bytes of 250 and above are drawn again,
// so no letter is favoured by the remainder of 256 / 25.
std::string VerificationCode() {
  std::string code;
  code.reserve(kCodeLength);
  unsigned char buf[64];
  while (code.size() < kCodeLength) {
    if (RAND_bytes(buf, sizeof buf) != 1) return {};
    for (unsigned char b : buf) {
      if (b >= 250) continue;
      code.push_back(static_cast<char>('A' + b % 25));
      if (code.size() == kCodeLength) break;
    }
  }
  return code;
}

}  // namespace internal

qarn::Graph FA::LogTable(const std::string& file) const {
  // Only a log below the working directory, opened for reading: nothing is created.
  auto path = os::PathBelowWorkingDir(workingDir_, file);
  if (!path.ok()) {
    QLOG("LogTable:", path.errorText());
    return {};
  }
  auto opened = qarn::OpenLogReadOnly(path.value, true);
  if (!opened.ok()) {
    QLOG("LogTable:", opened.errorText());
    return {};
  }
  qarn::Log log = std::move(opened.value);
  qarn::Graph table = qarn::Graph::New();
  for (int64_t offset = 0;;) {
    qarn::Log::Record r = log.Get(offset);
    if (r.graph.isNull() || r.error || r.next < 0) break;
    qarn::Graph row = table.Add("-");
    bool deleted = !r.graph.Node("_DELETED").isNull();
    for (const char* field : kLogFields) {
      std::string v = std::string_view(field) == "uid" && deleted ? "_DELETED"
                                                                   : r.graph.Node(field).String();
      row.Add(field).Add(std::move(v));
    }
    offset = r.next;
  }
  return table;
}

bool FA::AddUser(const std::string& name, const std::string& email,
                 const std::string& passwd) const {
  std::string hash = divore2::HashPassword(passwd);
  if (hash.empty()) {
    QLOG("AddUser: the password cannot be hashed");
    return false;
  }
  auto conn = openContacts(workingDir_);
  if (!conn.ok()) {
    QLOG("AddUser:", conn.errorText());
    return false;
  }
  auto err = conn.value->Exec("insert into contacts (name, email, passwd) values (?, ?, ?)",
                              {name, email, hash});
  if (err) {
    QLOG("AddUser:", err->text);
    return false;
  }
  return true;
}

qarn::Graph FA::ListUsers() const {
  auto conn = openContacts(workingDir_);
  if (!conn.ok()) {
    QLOG("ListUsers(1)", conn.errorText());
    return {};
  }
  auto cursor = conn.value->Query("select name,email from contacts order by name");
  if (!cursor.ok()) {
    QLOG("ListUsers(1)", cursor.errorText());
    return {};
  }
  qarn::Graph list = qarn::Graph::New();
  std::vector<sqlobj::Field> row;
  for (;;) {
    auto next = cursor.value->Next(row);
    if (!next.ok()) return {};
    if (!next.value) break;
    if (row.size() < 2 || !row[0] || !row[1]) continue;  // a NULL name or email
    qarn::Graph c = list.Add("-");
    c.Add("name").Add(std::move(*row[0]));
    c.Add("email").Add(std::move(*row[1]));
  }
  return list;
}

std::string FA::AddContact(qarn::Graph c, qarn::Graph g) const {
  auto sql = Held<sqlobj::Db>(c);
  if (!sql) return "programmer error";
  std::string f = g.Node("f").String();
  // A statement kind Exec does not know would run nothing: that is no contact added.
  if (!sqlobj::IsStatementKind(f)) return "AddContact: unknown statement kind \"" + f + "\"";
  std::string code = internal::VerificationCode();
  if (code.empty()) return "AddContact: no random source";
  g.Set("obj.emailverif", code);
  if (auto err = sql->Exec(g)) return err->text;
  return "email sent / waiting click: " + g.Node("obj").Node("email").String();
}

namespace internal {

std::vector<qarn::Method> contactMethods() {
  return {
      qarn::Bind<&FA::LogTable>("LogTable"),
      qarn::Bind<&FA::AddUser>("AddUser", qarn::kNotFromDocuments),
      qarn::Bind<&FA::ListUsers>("ListUsers", qarn::kNotFromDocuments),
      qarn::Bind<&FA::AddContact>("AddContact", qarn::kNotFromDocuments),
  };
}

}  // namespace internal
}  // namespace vantor::fa
