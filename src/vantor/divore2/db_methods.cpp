// The store's methods as templates call them.
#include "vantor/divore2/db.h"

namespace divore2 {

const qarn::MethodTable& Db::methods() const {
  using qarn::Bind;
  using qarn::kNotFromDocuments;
  // What the pages call. The plain saves and deletions are for code only: a request's
  // saves go through Adds, Updates, Switch and DeleteId, which take the author from the
  // caller, and the Form calls, which also give the outcome.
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
      Bind<&Db::FormAdds>("FormAdds", kNotFromDocuments),
      Bind<&Db::FormUpdates>("FormUpdates", kNotFromDocuments),
      Bind<&Db::FormDelete>("FormDelete", kNotFromDocuments),
      Bind<&Db::FormMove>("FormMove", kNotFromDocuments),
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
      Bind<&Db::Breadcrumb>("Breadcrumb", qarn::kMarkup),
      Bind<&Db::CopyTree>("CopyTree", kNotFromDocuments),
      Bind<&Db::DocCompare>("DocCompare"),
      Bind<&Db::Checklist>("Checklist"),
      Bind<&Db::ChecklistAll>("ChecklistAll"),
      Bind<&Db::ItemFA>("ItemFA"),
      Bind<&Db::ItemFA1>("ItemFA1"),
      Bind<&Db::CTree>("CTree", qarn::kMarkup),
      Bind<&Db::FTree>("FTree", qarn::kMarkup),
      Bind<&Db::FT>("FT", qarn::kMarkup),
      Bind<&Db::ItemFTree>("ItemFTree", qarn::kMarkup),
      Bind<&Db::ItemFT>("ItemFT", qarn::kMarkup),
      Bind<&Db::EventsOverlay>("EventsOverlay"),
      Bind<&Db::Gantt>("Gantt"),
  }};
  return table;
}

}  // namespace divore2
