// Tree layout and the tree SVG: nodes in columns by depth and rows by a contour rule,
// drawn as circles coloured by kind, linked labels, notes under a node, curved edges and a
// red mark on links that are switched off.
//
// Drawing units: X = x * 400 + 50, Y = y * 100 + 50; every number with six decimals.
// Names, notes and ids are written as XML text, reserved characters escaped; a label longer
// than 54 bytes is cut at the last character boundary within them and followed by "...".
//
// Thread safety: works only on the tree it is given.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::graphs {

inline constexpr std::string_view ActionColor = "#3BEBA5";
inline constexpr std::string_view EventColor = "#EB4B2C";
inline constexpr std::string_view ElementColor = "#6944EB";
inline constexpr std::string_view DefaultColor = "#528eb5";
inline constexpr std::string_view TextColor = "#6589ab";

// A node of a drawn tree. Children are owned by value; a tree is freed without recursion,
// so any depth is safe. Move-only: a copy of a deep tree would recurse.
struct TreeNode {
  std::string Name;
  std::string Id;    // store id; a non-empty id links the label to "/item/" + id
  std::string Type;  // "a" action, "e" event, "m" object, else other; "_c" appended: a class
  bool Off = false;  // the link to this node is switched off
  float x = 0, y = 0;  // column and row, set by the layout
  std::vector<TreeNode> Out;
  std::vector<TreeNode> Notes;  // Name (and Id) written under the node

  TreeNode() = default;
  TreeNode(std::string name, std::string id, std::string type, bool off = false)
      : Name(std::move(name)), Id(std::move(id)), Type(std::move(type)), Off(off) {}
  TreeNode(TreeNode&&) noexcept = default;
  TreeNode& operator=(TreeNode&&) noexcept = default;
  ~TreeNode();
};

// Lays the tree out (overwriting every x and y) and draws it: embed gives an element for an
// HTML page (view box only), otherwise a standalone drawing with width and height; rl
// mirrors it right to left with arrow heads on the edges.
std::string TreeLayout(TreeNode& root, bool embed, bool rl);

}  // namespace vantor::graphs
