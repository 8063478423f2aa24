// Creation of an empty store file: the four tables, the first account, root and trash.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "qarn/format.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/sqlite.h"
#include "vantor/divore2/password.h"

namespace divore2 {

namespace {

constexpr int kNames = 11;

constexpr const char* kCreateTables[] = {
    "create table log (uid text primary key, data blob) without rowid",
    "create table id (oid integer primary key autoincrement, id text key, uid text, "
    "time int key)",
    "create table current (id text primary key, uid text, y text key, tags text, x0 text, "
    "x1 text, \"in\" text key, out text key)",
    "create table if not exists users (user text primary key, passwd text, name text, "
    "email text, acl text)",
};

void printError(const std::string& text) { std::printf("%s\n", text.c_str()); }

// Creates the file only when no file of that name exists; false when one does. It will hold
// password hashes, so only its owner may read it (SQLite gives its log files the same mode).
bool createNew(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) *error = std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

void removeFile(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
}

qarn::Graph fixedNode(const char* id, const char* x0, const char* x1, const char* y) {
  qarn::Graph g = qarn::Graph::New();
  const char* fields[][2] = {{"id", id}, {"x0", x0}, {"x1", x1}, {"y", y}, {"u", "sys"}};
  for (auto& f : fields) g.Add(f[0]).Add(f[1]);
  return g;
}

// The tables and the first account on a plain connection; false when a step failed.
bool makeTables(const std::string& path, const std::string& adminPassword) {
  auto opened = internal::Connection::Open(path, true);
  if (!opened.ok()) {
    printError(opened.errorText());
    return false;
  }
  internal::Connection& c = *opened.value;
  bool ok = true;
  for (const char* table : {"log", "id", "current", "users"})
    c.exec(("drop table if exists " + std::string(table)).c_str());
  for (const char* sql : kCreateTables) {
    if (auto e = c.exec(sql)) {
      printError(e->text);
      ok = false;
    }
  }
  // The counter stands at 100000 afterwards, so the first revision gets 100001.
  c.exec("insert into id(oid) values(100000)");
  c.exec("delete from id");

  std::string hash;
  if (!adminPassword.empty()) {
    hash = HashPassword(adminPassword);
    if (hash.empty()) {
      printError("cannot hash the administrator password");
      return false;
    }
  }
  auto st = c.prepare(
      "insert into users(user, passwd, name, acl) values('admin', ?1, 'admin', 'admin')");
  if (!st.ok()) {
    printError(st.errorText());
    return false;
  }
  // Without a password the account exists but cannot log in.
  if (hash.empty()) {
    st.value.bindNull(1);
  } else {
    st.value.bind(1, hash);
  }
  if (!st.value.run()) {
    printError(st.value.errorText());
    ok = false;
  }
  return ok;
}

}  // namespace

std::string CreateDb(const std::string& directory, const std::string& adminPassword) {
  if (!directory.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return "Cannot create the directory " + directory + ": " + ec.message();
  }
  std::string path;
  for (int i = 1; i <= kNames && path.empty(); ++i) {
    std::string name = i == 1 ? "empty.db" : qarn::Sprintf("empty-%d.db", i);
    std::string candidate = directory.empty() ? name : directory + "/" + name;
    std::string error;
    if (createNew(candidate, &error)) path = candidate;
    if (!error.empty()) return "Cannot create database " + candidate + ": " + error;
  }
  if (path.empty()) return "Delete some empty-N.db files and then retry";

  std::string failure;
  if (!makeTables(path, adminPassword)) {
    failure = "cannot create the tables";
  } else {
    auto db = Open(path);
    if (!db.ok()) {
      failure = db.errorText();
    } else {
      if (qarn::Status e = db.value->Add(fixedNode("1", "home", "Home", "i")); !e.ok()) failure = e.errorText();
      if (qarn::Status e = db.value->Add(fixedNode("3", "trash", "Trash", "trash")); !e.ok()) failure = e.errorText();
      if (qarn::Status e = db.value->Close(); !e.ok() && failure.empty()) failure = e.errorText();
    }
  }
  if (!failure.empty()) {
    // The file is ours and incomplete: leave no database that the server would open broken.
    removeFile(path);
    return "Cannot create database " + path + ": " + failure;
  }
  return "Empty database " + path + " created";
}

}  // namespace divore2
