// The store's methods as templates call them: the Db's own (saves, users, locks,
// maintenance) and those of its views (views.h), each view made for the one call.
#include "vantor/divore2/db.h"

#include "qarn/bind_view.h"
#include "vantor/divore2/views.h"

namespace divore2 {

namespace {

// Unpack as pages call it: the package as text or bytes.
constexpr void (PackageView::*kUnpackPage)(std::string_view, const qarn::Value&, bool) =
    &PackageView::Unpack;

}  // namespace

// Builds the table of methods that pages can call by name and returns it. The Db's own methods are
// bound with Bind, and the methods of the views with BindView, which per the file header creates
// the view for each call. Entries flagged kNotFromDocuments stay out of documents' reach: the
// saves, the Form calls, locking, user management, cleaning, CopyTree, Query and Unpack. Entries
// flagged kMarkup (Breadcrumb and the tree views) are marked as giving markup. Unpack goes through
// kUnpackPage, which selects its overload that takes a string_view, a Value and a bool. A name
// added to this table that lacks kNotFromDocuments becomes callable from documents.
const qarn::MethodTable& Db::methods() const {
  using qarn::Bind;
  using qarn::BindView;
  using qarn::kNotFromDocuments;
  // What the pages call. The plain saves and deletions are for code only: a request's
  // saves go through Adds, Updates, Switch and DeleteId, which take the author from the
  // caller, and the Form calls, which also give the outcome.
  static const qarn::MethodTable table{{
      BindView<Db, &RecordView::GetId>("GetId"),
      BindView<Db, &RecordView::GetUid>("GetUid"),
      BindView<Db, &RecordView::GetCode>("GetCode"),
      BindView<Db, &RecordView::Query>("Query", kNotFromDocuments),
      BindView<Db, &RecordView::Revisions>("Revisions"),
      BindView<Db, &RecordView::GetIdAtTime>("GetIdAtTime"),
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
      Bind<&Db::FormAdds>("FormAdds", kNotFromDocuments),
      Bind<&Db::FormUpdates>("FormUpdates", kNotFromDocuments),
      Bind<&Db::FormDelete>("FormDelete", kNotFromDocuments),
      Bind<&Db::FormMove>("FormMove", kNotFromDocuments),
      BindView<Db, &PackageView::Pack>("Pack"),
      BindView<Db, kUnpackPage>("Unpack", kNotFromDocuments),
      BindView<Db, &NavigationView::RelatedDown>("RelatedDown"),
      BindView<Db, &NavigationView::RelatedUp>("RelatedUp"),
      BindView<Db, &NavigationView::Components>("Components"),
      BindView<Db, &NavigationView::Actions>("Actions"),
      BindView<Db, &NavigationView::Outcomes>("Outcomes"),
      BindView<Db, &NavigationView::Instances>("Instances"),
      BindView<Db, &NavigationView::SidebarItems>("SidebarItems"),
      BindView<Db, &NavigationView::SidebarDocs>("SidebarDocs"),
      BindView<Db, &NavigationView::Events>("Events"),
      BindView<Db, &NavigationView::EventsUp>("EventsUp"),
      BindView<Db, &NavigationView::Types>("Types"),
      BindView<Db, &NavigationView::RecurseDown>("RecurseDown"),
      BindView<Db, &NavigationView::AddTypes>("AddTypes"),
      BindView<Db, &NavigationView::GetTypes>("GetTypes"),
      BindView<Db, &NavigationView::IsInstanceOf>("IsInstanceOf"),
      BindView<Db, &NavigationView::Implements>("Implements"),
      BindView<Db, &NavigationView::ActionList>("ActionList"),
      BindView<Db, &NavigationView::EventList>("EventList"),
      BindView<Db, &NavigationView::ItemStatus>("ItemStatus"),
      BindView<Db, &NavigationView::ItemOff>("ItemOff"),
      BindView<Db, &RecordView::Path>("Path"),
      BindView<Db, &RecordView::GetFirstByPath>("GetFirstByPath"),
      BindView<Db, &RecordView::GetByTag>("GetByTag"),
      BindView<Db, &RecordView::Breadcrumb>("Breadcrumb", qarn::kMarkup),
      Bind<&Db::CopyTree>("CopyTree", kNotFromDocuments),
      BindView<Db, &RecordView::DocCompare>("DocCompare"),
      BindView<Db, &ChecklistView::Checklist>("Checklist"),
      BindView<Db, &ChecklistView::ChecklistAll>("ChecklistAll"),
      BindView<Db, &WorksheetView::ItemFA>("ItemFA"),
      BindView<Db, &WorksheetView::ItemFA1>("ItemFA1"),
      BindView<Db, &DashboardView::Dashboard>("Dashboard"),
      BindView<Db, &TreeView::CTree>("CTree", qarn::kMarkup),
      BindView<Db, &TreeView::FTree>("FTree", qarn::kMarkup),
      BindView<Db, &TreeView::FT>("FT", qarn::kMarkup),
      BindView<Db, &TreeView::ItemFTree>("ItemFTree", qarn::kMarkup),
      BindView<Db, &TreeView::ItemFT>("ItemFT", qarn::kMarkup),
      BindView<Db, &TreeView::EventsOverlay>("EventsOverlay"),
      BindView<Db, &PlanView::Gantt>("Gantt"),
  }};
  // The table is a function-local static, so it is built once, on the first call, and C++ makes
  // that initialization thread-safe. Every Db returns this same table, so none of its entries is
  // tied to one Db instance.
  return table;
}

}  // namespace divore2
