#include "vantor/divore2/db.h"

#include <openssl/rand.h>

#include "vantor/divore2/internal/store.h"

namespace divore2 {

namespace {

// Navigation and code look-ups filter current by these columns, revisions by id(id).
constexpr const char* kIndexes[] = {
    "create index if not exists current_in on current(\"in\");",
    "create index if not exists current_out on current(out);",
    "create index if not exists current_x0 on current(x0);",
    "create index if not exists current_y on current(y);",
    "create index if not exists id_id on id(id);",
};

}  // namespace

std::string hexUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (size_t i = 0; i < sizeof b; ++i) {
    s[2 * i] = kHex[b[i] >> 4];
    s[2 * i + 1] = kHex[b[i] & 15];
  }
  return s;
}

qarn::Result<std::shared_ptr<Db>> Open(const std::string& file) {
  auto c = internal::Connection::Open(file, true);
  if (!c.ok()) return *c.error;
  internal::Connection& w = *c.value;
  // WAL with synchronous NORMAL keeps the file sound on a crash and commits without an
  // fsync; the busy time-out lets other connections wait instead of failing. A file that
  // is not a database fails these, and then every later statement.
  w.exec("PRAGMA journal_mode = WAL;");
  w.exec("PRAGMA synchronous = NORMAL;");
  w.exec("PRAGMA busy_timeout = 5000;");
  // A new, empty file has no tables yet: the indexes fail and are made at the next Open.
  for (const char* sql : kIndexes) w.exec(sql);
  auto store = std::make_unique<internal::Store>(file, std::move(c.value));
  return std::shared_ptr<Db>(new Db(std::move(store)));
}

Db::Db(std::unique_ptr<internal::Store> s) : s_(std::move(s)) {}

Db::~Db() = default;

Status Db::Close() {
  s_->close();
  return std::nullopt;
}

const std::string& Db::File() const { return s_->file(); }

void Db::SetClock(std::function<int64_t()> nowMs) { s_->setClock(std::move(nowMs)); }

const qarn::MethodTable& Db::methods() const {
  using qarn::Bind;
  using qarn::kNotFromDocuments;
  // What the pages call. The plain saves and deletions are for code only: a request's
  // saves go through Adds, Updates, Switch and DeleteId, which take the author from the
  // caller.
  static const qarn::MethodTable table{{
      Bind<&Db::GetId>("GetId"),
      Bind<&Db::GetUid>("GetUid"),
      Bind<&Db::GetCode>("GetCode"),
      Bind<&Db::Query>("Query", kNotFromDocuments),
      Bind<&Db::Revisions>("Revisions"),
      Bind<&Db::GetIdAtTime>("GetIdAtTime"),
      Bind<&Db::Clean>("Clean", kNotFromDocuments),
      Bind<&Db::CleanId>("CleanId", kNotFromDocuments),
      Bind<&Db::Lock>("Lock", kNotFromDocuments),
      Bind<&Db::Unlock>("Unlock", kNotFromDocuments),
      Bind<&Db::IdLocked>("IdLocked"),
      Bind<&Db::Users>("Users", kNotFromDocuments),
      Bind<&Db::GetUser>("GetUser", kNotFromDocuments),
      Bind<&Db::DelUser>("DelUser", kNotFromDocuments),
      Bind<&Db::AddUser>("AddUser", kNotFromDocuments),
      Bind<&Db::IsAdmin>("IsAdmin", kNotFromDocuments),
      Bind<&Db::Adds>("Adds", kNotFromDocuments),
      Bind<&Db::Updates>("Updates", kNotFromDocuments),
      Bind<&Db::Switch>("Switch", kNotFromDocuments),
      Bind<&Db::DeleteId>("DeleteId", kNotFromDocuments),
      Bind<&Db::Pack>("Pack"),
      Bind<&Db::unpackValue>("Unpack", kNotFromDocuments),
      Bind<&Db::RelatedDown>("RelatedDown"),
      Bind<&Db::RelatedUp>("RelatedUp"),
      Bind<&Db::Components>("Components"),
      Bind<&Db::Actions>("Actions"),
      Bind<&Db::Outcomes>("Outcomes"),
      Bind<&Db::Instances>("Instances"),
      Bind<&Db::SidebarItems>("SidebarItems"),
      Bind<&Db::SidebarDocs>("SidebarDocs"),
      Bind<&Db::Events>("Events"),
      Bind<&Db::EventsUp>("EventsUp"),
      Bind<&Db::Types>("Types"),
      Bind<&Db::RecurseDown>("RecurseDown"),
      Bind<&Db::AddTypes>("AddTypes"),
      Bind<&Db::GetTypes>("GetTypes"),
      Bind<&Db::IsInstanceOf>("IsInstanceOf"),
      Bind<&Db::Implements>("Implements"),
      Bind<&Db::ActionList>("ActionList"),
      Bind<&Db::EventList>("EventList"),
      Bind<&Db::ItemStatus>("ItemStatus"),
      Bind<&Db::ItemOff>("ItemOff"),
      Bind<&Db::Path>("Path"),
      Bind<&Db::GetFirstByPath>("GetFirstByPath"),
      Bind<&Db::GetByTag>("GetByTag"),
      Bind<&Db::Breadcrumb>("Breadcrumb"),
      Bind<&Db::CopyTree>("CopyTree", kNotFromDocuments),
      Bind<&Db::DocCompare>("DocCompare"),
      Bind<&Db::Checklist>("Checklist"),
      Bind<&Db::ChecklistAll>("ChecklistAll"),
      Bind<&Db::ItemFA>("ItemFA"),
      Bind<&Db::ItemFA1>("ItemFA1"),
      Bind<&Db::CTree>("CTree"),
      Bind<&Db::FTree>("FTree"),
      Bind<&Db::FT>("FT"),
      Bind<&Db::ItemFTree>("ItemFTree"),
      Bind<&Db::ItemFT>("ItemFT"),
      Bind<&Db::EventsOverlay>("EventsOverlay"),
      Bind<&Db::Gantt>("Gantt"),
  }};
  return table;
}

}  // namespace divore2
