// Tag lists and tag selectors: markup, with every tag word escaped (a tag is plain text that
// any user may type).
#include <algorithm>
#include <string_view>

#include "qarn/format.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"

namespace vantor::fa {
namespace {

// A tag with an entry here is shown as the icon at directory/icon instead of as a text label.
struct StatusTag {
  std::string_view tag, directory, icon;
};
constexpr StatusTag kStatusTags[] = {
    {"bad", "or", "thumbs-down"},     {"done", "gr", "check-circle"},
    {"good", "gr", "thumbs-up"},      {"missing", "red", "x-square"},
    {"happened", "or", "alert-triangle"}, {"solution", "gr", "check-circle"},
    {"discarded", "red", "x"},
};

// Only the direct children's own strings are compared, and the match is exact and case-sensitive.
bool hasTag(const qarn::Graph& g, std::string_view tag) {
  const auto& out = g.Out();
  return std::any_of(out.begin(), out.end(),
                     [&](const qarn::Graph& c) { return c.ThisString() == tag; });
}

// A path missing from Conf() gives the empty string. Each child of the list becomes one option,
// selected when it appears in tags. The options have no value attribute, so the escaped text is
// what a form submits.
std::string options(std::string_view path, const std::vector<std::string>& tags) {
  qarn::Graph list = Conf().Get(path);
  if (list.isNull()) return {};
  std::string out;
  for (const qarn::Graph& c : list.Out()) {
    std::string t = c.ThisString();
    bool selected = std::find(tags.begin(), tags.end(), t) != tags.end();
    out += selected ? "<option selected>" : "<option>";
    qarn::AppendEscapedXML(out, t);
    out += "</option>\n";
  }
  return out;
}

}  // namespace

// A graph without children gives the empty string. All status icons come before all text labels,
// whatever the order of the tags, and each repeated tag is written again.
std::string FA::Tags(qarn::Graph g) const {
  if (g.Out().empty()) return {};
  std::string icons = " &nbsp; ", labels;
  for (const qarn::Graph& c : g.Out()) {
    std::string t = c.ThisString();
    auto status = std::find_if(std::begin(kStatusTags), std::end(kStatusTags),
                               [&](const StatusTag& s) { return s.tag == t; });
    if (status != std::end(kStatusTags)) {
      icons += "<img src='/static/icons/";
      icons += status->directory;
      icons += "/";
      icons += status->icon;
      icons += ".svg' class='icon-sm'> ";
    } else {
      labels += "<span class='tag-sm tag'>" + qarn::EscapeXML(t) + "</span>";
    }
  }
  return icons + labels + "\n";
}

// kind is appended without checks, so "action" reads the same list as ActionTagsOptions.
std::string FA::TagsOptions(const std::string& kind, const std::vector<std::string>& tags) const {
  return options("tags." + kind, tags);
}

std::string FA::ActionTagsOptions(const std::vector<std::string>& tags) const {
  return options("tags.action", tags);
}

std::string FA::ElementTagsOptions(const std::vector<std::string>& tags) const {
  return options("tags.element", tags);
}

// Returns the bare attribute word, so a template can place it directly inside an option tag.
std::string FA::TagSelected(qarn::Graph g, const std::string& tag) const {
  return hasTag(g, tag) ? "selected" : "";
}

bool FA::ContainsTag(qarn::Graph g, const std::string& tag) const { return hasTag(g, tag); }

namespace internal {

// TagSelected and ContainsTag carry no kMarkup mark: one returns a plain word and the other a
// bool.
std::vector<qarn::Method> tagMethods() {
  return {
      qarn::Bind<&FA::Tags>("Tags", qarn::kMarkup),
      qarn::Bind<&FA::TagsOptions>("TagsOptions", qarn::kMarkup),
      qarn::Bind<&FA::ActionTagsOptions>("ActionTagsOptions", qarn::kMarkup),
      qarn::Bind<&FA::ElementTagsOptions>("ElementTagsOptions", qarn::kMarkup),
      qarn::Bind<&FA::TagSelected>("TagSelected"),
      qarn::Bind<&FA::ContainsTag>("ContainsTag"),
  };
}

}  // namespace internal
}  // namespace vantor::fa
