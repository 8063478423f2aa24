// Html: the object templates reach as `html`, small HTML helpers of the pages. It holds no
// state, so one value serves every request. The helpers that build markup escape what they
// write of their inputs (link targets, labels, path parts) and give templates Markup values.
// Escape gives the escaped text as markup (templates escape plain values by themselves).
#pragma once

#include <cstdint>
#include <string>

#include "qarn/calls.h"
#include "qarn/graph.h"

namespace vantor::html {

// `imgExts`: the extensions IsImage takes for images.
inline constexpr std::string_view kImgExts[] = {".jpg", ".jpeg", ".png", ".gif", ".svg", ".webp"};

class Html final : public qarn::Object {
 public:
  std::string_view typeName() const override { return "Html"; }
  const qarn::MethodTable& methods() const override;

  // The MD5 digest of the text's bytes as 32 lower-case hexadecimal digits.
  std::string Signature(const std::string& text) const;
  // Whether the name's extension, compared in lower case, is an image extension. Logs.
  bool IsImage(const std::string& name) const;
  // The path without a leading base; the path unchanged when it does not begin with it.
  std::string RepoBase(const std::string& path, const std::string& base) const;
  // The items of a navigation bar: entries with a `_link` are links below the prefix,
  // the others drop-downs of their children.
  std::string Menu(qarn::Graph menu, const std::string& prefix) const;
  // Ballot-box list items and "[!]" marks coloured in HTML.
  std::string ChecklistHighlight(const std::string& text) const;
  // ChecklistHighlight for templates: markup (a rendered document) is coloured as it is,
  // any other value is escaped first.
  qarn::Markup ChecklistHighlightValue(const qarn::Value& v) const;
  // How many "☑" and "☐" the text holds, anywhere.
  int64_t ChecklistDone(const std::string& text) const;
  int64_t ChecklistPending(const std::string& text) const;
  // The links of a breadcrumb trail for a URL path.
  std::string Breadcrumb(const std::string& path) const;
  // The text with & < > " ' as entities: safe in element content and in attributes.
  std::string Escape(const std::string& text) const;
  // The text for the inside of a double-quoted CSS string in a style element (the print
  // heads' page rules): every byte but letters, digits, blanks and UTF-8 as a CSS escape, so
  // it can end neither the string nor the style element.
  std::string CssString(const std::string& text) const;
  // The outcome of a form post (the store's Form calls) for the person who posted: a
  // notice, and when nothing was saved why, with the typed values of the request's
  // objects in a form that posts them again to the same page (beside the current values
  // when the item changed meanwhile). Empty for a node without the outcome's fields.
  std::string PostOutcome(qarn::Graph outcome, qarn::Graph request) const;
};

}  // namespace vantor::html
