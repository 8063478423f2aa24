#include "vantor/graphs/tree.h"

#include <algorithm>
#include <cstdint>

#include "vantor/graphs/internal/writer.h"

namespace vantor::graphs {

using internal::appendEscaped;
using internal::appendf;

TreeNode::~TreeNode() {
  if (Out.empty() && Notes.empty()) return;
  // Take over the subtrees, so that each node is freed with its lists already empty.
  std::vector<TreeNode> pending = std::move(Out);
  for (TreeNode& n : Notes) pending.push_back(std::move(n));
  Notes.clear();
  while (!pending.empty()) {
    TreeNode n = std::move(pending.back());
    pending.pop_back();
    for (TreeNode& c : n.Out) pending.push_back(std::move(c));
    for (TreeNode& c : n.Notes) pending.push_back(std::move(c));
    n.Out.clear();
    n.Notes.clear();
  }
}

namespace {

constexpr size_t kLabelBytes = 54;

// One node in drawing order (depth first, a node before its children), with what the
// layout and the edges need of it: the passes after the first read this array in order
// instead of the nodes, which a drawing of 100,000 nodes spreads over far more memory than
// the caches hold.
struct Placed {
  TreeNode* n;
  int depth;
  int parent;       // index in the order, -1 for the root
  uint32_t out;     // its number of children
  uint32_t widest;  // the largest number of children of any node of its subtree
  float x = 0, y = 0;
};

// The nodes in drawing order, and in `bytes` about what drawing them writes (its path,
// circle and link), so that a large drawing is written into one buffer instead of growing
// through copies twice its size.
std::vector<Placed> preorder(TreeNode& root, size_t& bytes) {
  std::vector<Placed> order;
  std::vector<Placed> stack{{&root, 0, -1, 0, 0}};
  bytes = 512;
  while (!stack.empty()) {
    Placed p = stack.back();
    stack.pop_back();
    int index = static_cast<int>(order.size());
    auto& out = p.n->Out;
    p.out = static_cast<uint32_t>(out.size());
    bytes += 448 + p.n->Name.size() + 2 * p.n->Id.size();
    for (const TreeNode& note : p.n->Notes) bytes += 120 + note.Name.size() + 2 * note.Id.size();
    order.push_back(p);
    for (auto it = out.rbegin(); it != out.rend(); ++it)
      stack.push_back({&*it, p.depth + 1, index, 0, 0});
  }
  return order;
}

void layout(std::vector<Placed>& order, bool rl) {
  // The largest number of children of any node of each subtree, bottom-up once.
  for (size_t i = order.size(); i-- > 0;) {
    order[i].widest = std::max(order[i].widest, order[i].out);
    if (order[i].parent >= 0) {
      uint32_t& up = order[static_cast<size_t>(order[i].parent)].widest;
      up = std::max(up, order[i].widest);
    }
  }

  // Rows: the contour holds, per depth below the root, the lowest row used so far.
  std::vector<float> contour;
  size_t lastOfRoot = 0;
  for (size_t i = 1; i < order.size(); ++i) {
    Placed& n = order[i];
    if (n.parent == 0) lastOfRoot = i;
    size_t k = static_cast<size_t>(n.depth - 1);
    if (contour.size() < k + 2) contour.resize(k + 2, -0.5f);
    float e = contour[k], f = contour[k + 1];
    if (n.out > 0 && e < f) e = f;
    float extra = n.widest > 1 ? static_cast<float>(n.widest - 1) * 0.25f : 0.0f;
    n.y = e + 0.5f + extra;
    n.x = static_cast<float>(n.depth);
    contour[k] = n.y;
    if (e > f) contour[k + 1] = e;
  }

  Placed& root = order[0];
  root.x = 0;
  root.y = root.out == 0 ? 0.0f : (order[1].y + order[lastOfRoot].y) / 2;
  if (rl)
    for (Placed& p : order) p.x = -p.x;
}

float X(float x) { return x * 400 + 50; }
float Y(float y) { return y * 100 + 50; }
float X(const TreeNode& n) { return X(n.x); }
float Y(const TreeNode& n) { return Y(n.y); }

std::string_view colour(std::string_view type) {
  if (type.ends_with("_c")) type.remove_suffix(2);
  if (type == "a") return ActionColor;
  if (type == "e") return EventColor;
  if (type == "m") return ElementColor;
  return DefaultColor;
}

// The name cut after 54 bytes, moved back to the start of a character it would split.
void appendLabel(std::string& out, std::string_view name) {
  if (name.size() <= kLabelBytes) {
    appendEscaped(out, name);
    return;
  }
  size_t cut = kLabelBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  appendEscaped(out, name.substr(0, cut));
  out += "...";
}

void drawNode(std::string& out, const TreeNode& n) {
  float x = X(n), y = Y(n);
  std::string_view c = colour(n.Type);
  if (n.Type.ends_with("_c")) {
    appendf(out, "<circle cx='%f' cy='%f' r='5' fill='white' stroke-width='2' stroke='", {x, y});
  } else {
    appendf(out, "<circle cx='%f' cy='%f' r='6' fill='", {x, y});
  }
  out += c;
  out += "'/>\n";

  // Names and ids are escaped straight into the drawing.
  if (!n.Id.empty()) {
    out += "<a href='/item/";
    appendEscaped(out, n.Id);
    appendf(out, "'><text nofill='%s' x='%f' y='%f'>", {TextColor, x, y - 10});
    appendLabel(out, n.Name);
    out += "</text></a>\n";
    if (n.Off) {
      appendf(out, "<text fill='#ff8080' font-size='16' font-weight='bold' x='%f' y='%f'>x</text>\n",
              {x + 40, y + 5});
    }
  } else {
    appendf(out, "<text nofill='%s'  x='%f' y='%f'>", {TextColor, x, y - 10});
    appendLabel(out, n.Name);
    out += "</text>\n";
  }

  for (size_t i = 0; i < n.Notes.size(); ++i) {
    const TreeNode& note = n.Notes[i];
    float yn = y + 15 + 10 * static_cast<float>(i);
    if (!note.Id.empty()) {
      out += "<a href='/item/";
      appendEscaped(out, note.Id);
      appendf(out, "'><text nofill='%s' font-size='10' x='%f' y='%f'>", {TextColor, x, yn});
      appendEscaped(out, note.Name);
      out += "</text></a>\n";
    } else {
      appendf(out, "<text nofill='%s'  x='%f' font-size='10' y='%f'>", {TextColor, x, yn});
      appendEscaped(out, note.Name);
      out += "</text>\n";
    }
  }
}

}  // namespace

std::string TreeLayout(TreeNode& root, bool embed, bool rl) {
  size_t bytes = 0;
  std::vector<Placed> order = preorder(root, bytes);
  layout(order, rl);

  float minX = order[0].x, maxX = order[0].x, minY = order[0].y, maxY = order[0].y;
  for (const Placed& p : order) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  float left = minX * 400 + 10, top = minY * 100 + 10;
  float width = (maxX - minX) * 400 + 340, height = (maxY - minY) * 100 + 80;
  if (width < 1200) {
    left -= (1200 - width) / 2;
    width = 1200;
  }

  std::string out;
  out.reserve(bytes);
  if (embed) {
    appendf(out,
            "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
            "viewBox=\"%f %f %f %f\" preserveAspectRatio=\"xMidYMin slice\">\n",
            {left, top, width, height});
  } else {
    appendf(out,
            "<svg xmlns='http://www.w3.org/2000/svg' style='font-family: arial' "
            "xmlns:xlink='http://www.w3.org/1999/xlink' viewBox=\"%f %f %f %f\" width='%f' "
            "height='%f' preserveAspectRatio=\"xMidYMin slice\">\n",
            {left, top, width, height, width, height});
  }
  out +=
      "<defs><marker id='arrow' viewBox='0 0 10 10' refX='5' refY='5' markerWidth='6' "
      "markerHeight='6' orient='auto-start-reverse'><path d='M 0 0 L 10 5 L 0 10 z' "
      "/></marker></defs>\n";

  for (size_t i = 1; i < order.size(); ++i) {
    const Placed& c = order[i];
    const Placed& p = order[static_cast<size_t>(c.parent)];
    float xp = X(p.x), yp = Y(p.y), xc = X(c.x), yc = Y(c.y);
    if (rl) {
      xp -= 10;
      appendf(out,
              "<path d='M %f %f h %f C %f %f, %f %f, %f %f' fill='none' stroke='#aaa' "
              "marker-end='url(#arrow)' />\n",
              {xc, yc, 150.0, xc + 300, yc, xp - 200, yp, xp, yp});
    } else {
      appendf(out, "<path d='M %f %f h %f C %f %f, %f %f, %f %f' fill='none' stroke='#aaa' />\n",
              {xp, yp, 150.0, xp + 300, yp, xc - 200, yc, xc, yc});
    }
  }
  for (const Placed& p : order) {
    p.n->x = p.x;
    p.n->y = p.y;
    drawNode(out, *p.n);
  }
  out += "</svg>";
  return out;
}

}  // namespace vantor::graphs
