// The application's compiled-in trees, linked into the programs that serve it.
//
//   StaticTree  ".conf/config.qarn", ".conf/context.qarn", "favicon.ico" and "static/": style
//               sheets, scripts, fonts, icons, images and the web libraries.
//   PagesTree   the page templates and help texts.
//
// Thread safety: each tree is indexed once, on the first call; share the trees freely.
//
// Shipped trees: `StaticTree()` and `PagesTree()` give the compiled-in trees that qdserver links.
// Our own static files lie in `assets/static` (`.conf/config.qarn`, `.conf/context.qarn`,
// `favicon.ico`, `static/`); the build assembles the served tree in
// `<build>/src/vantor/zarvoqd1/static_tree` (`assemble_static.cmake`): our files, the web libraries
// copied from `node_modules`, and the icon sets of `assets/icons/sets.txt` painted in their
// folder's colour (our own drawings in `assets/icons/own/` win over Feather's). That folder is also
// what the disk mode serves below `app`. A page or fragment that names a new icon adds it to
// `sets.txt`; the unit test fails for any "/static/..." URL of a shipped file (or an icon a page
// object draws) that the tree lacks. Fragments in `context.qarn` and templates in `config.qarn` are
// Qarn blocks (a "\" after the name; an empty line ends the block, so none stands inside one;
// blocks keep backslashes as written). The heads set `rid` = `R.id` for the fragments' links
// (printed escaped like every value), run the form operation of `f` only for a logged-in user's
// POST, and clear `R.f` afterwards unless it is "print". The drag-and-drop script is
// `static/zarvo.js` for both page ends (`footer` loads it with `data-source="id"`); it builds the
// move dialog and offers `moveDialog(src, name, dest, destName, rel)` to the list pages.
//
// Pages: each begins with `$T(_this,header)$T(_this,navbar)` and ends with `$T(_this,footer)`;
// search texts reach the store only as bound values of `db.Query` (`instr`, never LIKE or spliced
// text); a form that must keep a request value (the search's `q` on its delete buttons) posts it as
// a hidden field, not in the action URL. `scripts/run` starts qdserver with `-embed`, so a checkout
// serves the compiled-in trees. A call that finds nothing prints nothing, so
// `zarvoqd1/page_calls_test.cpp` compiles every page, fragment and configured template and holds
// each call of a page object's method (`db`, `fa`, `html`, `strings`, `svg`, `files`, `sql`,
// `reliability`), of a global function and of a fragment through `T` against what is bound; the
// misses that are meant are listed there with their reason, which stands beside the call
// (`$("...")` in a page, a `#` line above a fragment).
//
// Item pages: `$(activeTab="N")$T(_this,hdr)$T(_this,item_head)` ... `$T(_this,item_end)`;
// `item_head` draws the side bar (none for a revision), the item head and `tabs_item`, in print
// mode only the title, and `item_end` the page end. A list row's delete icon is `<a href="#"
// data-trash="<row's _linkId>" data-name="<title>">`: `zarvo.js` opens the move dialog onto the
// trash for it (no per-page script, titles stay attribute values); rows are `dragid` sources with
// the list's relation. An index ending a call's argument gives the "[" wrapper, so pages hand a
// list record to a method as `e[0]._this`. `ritem.id` of an unknown id is a failed path, not "":
// the item page copies it first. `cleanID` (revs) runs before the page head, for a logged-in user's
// POST, and `CleanId` refuses all but administrators.
//
// Forms: a page reads the request values it needs into page variables first
// (`$(link="")$(link=R.link)`: a missing value leaves ""; assignments stay in the session's
// context, so every page sets its own first). A record's fields are written into form values
// through `html.Escape`. Every tag selector follows a hidden empty field of the same name, so that
// clearing every tag still posts the field; the add forms open with `form_add` (`formHeading`,
// `formAction` and `kindY`, set by the page) and end with `form_add_end`; the store's form saves
// drop empty values of `tags`, so that post saves an empty list. The action form posts to
// `R.action` only when it is a local path; its type link is `obj2` after a link, else `obj1` (the
// store reads form objects up to the first missing one). The edit pages of the four kinds post to
// /item/<id>; the action page takes the edit lock and, when another user holds it, shows its fields
// disabled. `header` runs the form operation through the store's Form calls into `saved` and prints
// `html.PostOutcome(saved,R)` at the top of the body: the notice (`#postOutcome`, `data-cause`),
// and when nothing was saved a form (`#retryForm`) with the typed values that posts them again to
// `R.url` (with a conflict, beside the current values and with the current uid as base); an edit
// releases the lock only when it was saved. Administration pages run `addUser`, `delUser` and
// `cleanDB` before the page head (a logged-in user's POST) and show the refusal of a
// non-administrator on the page; lists and forms of users only for administrators (`db.IsAdmin`).
// The user form never shows the stored password; an empty password field keeps it.
//
// Web libraries: `package.json`/`package-lock.json` at exact versions; `scripts/setup` runs `npm ci
// --ignore-scripts` (`scripts/packages/web-front.sh`, skipped while `node_modules/.qd-lock.sha256`
// matches the lock). A fresh worktree needs `scripts/setup` once before it builds. Nothing is
// loaded from another server at run time.
//
// Print heads: each is `print_head`, its own page rules, then `print_start` (the pages that repeat
// table heads set `repeatHeads` to "true" first). Paged.js starts once MathJax is ready
// (`PagedConfig.auto = false`); the page top shows "/file/logo.png", an uploaded file, so a home
// without that upload sees one 404 on print views.
//
// Item views: `ct.svg`, `ft.svg` and `gantt.svg` begin with the XML declaration (the trees also
// with the SVG 1.0 document type) and draw the stand-alone form; download names need `${...}` where
// a name goes on after a path (`ft-${rid}.svg`). Tests read them with expat, the labels through
// `vantor/fa/testing.h` (rects rasterised onto a black page, then zbarimg or dmtxread);
// `testing::SiteStore` (zarvoqd1) saves a test's product into a running site's store. The browser
// driver joins the scenario files of `testdata/` (`browser_scenarios.js`,
// `item_views_scenarios.js`). `repeat-headers.js` gives a table that Paged.js continues on a new
// page its heads when the page's first node is placed (Paged.js rebuilds that table without passing
// it to its hooks).
#pragma once

#include <memory>

#include "vantor/fn/tree.h"

namespace vantor::zarvoqd1 {

// Null when the linked bytes do not read as a tree (logged).
std::shared_ptr<const vantor::fn::FileTree> StaticTree();
std::shared_ptr<const vantor::fn::FileTree> PagesTree();

}  // namespace vantor::zarvoqd1
