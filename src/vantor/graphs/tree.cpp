#include "vantor/graphs/tree.h"

#include <algorithm>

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

// One node in drawing order (depth first, a node before its children).
struct Placed {
  TreeNode* n;
  int depth;
  int parent;  // index in the order, -1 for the root
};

std::vector<Placed> preorder(TreeNode& root) {
  std::vector<Placed> order;
  std::vector<Placed> stack{{&root, 0, -1}};
  while (!stack.empty()) {
    Placed p = stack.back();
    stack.pop_back();
    int index = static_cast<int>(order.size());
    order.push_back(p);
    auto& out = p.n->Out;
    for (auto it = out.rbegin(); it != out.rend(); ++it) stack.push_back({&*it, p.depth + 1, index});
  }
  return order;
}

void layout(const std::vector<Placed>& order, bool rl) {
  // The largest number of children of any node of each subtree, bottom-up once.
  std::vector<size_t> widest(order.size(), 0);
  for (size_t i = order.size(); i-- > 0;) {
    widest[i] = std::max(widest[i], order[i].n->Out.size());
    if (order[i].parent >= 0) {
      size_t& up = widest[static_cast<size_t>(order[i].parent)];
      up = std::max(up, widest[i]);
    }
  }

  // Rows: the contour holds, per depth below the root, the lowest row used so far.
  std::vector<float> contour;
  for (size_t i = 1; i < order.size(); ++i) {
    TreeNode& n = *order[i].n;
    size_t k = static_cast<size_t>(order[i].depth - 1);
    if (contour.size() < k + 2) contour.resize(k + 2, -0.5f);
    float e = contour[k], f = contour[k + 1];
    if (!n.Out.empty() && e < f) e = f;
    float extra = widest[i] > 1 ? static_cast<float>(widest[i] - 1) * 0.25f : 0.0f;
    n.y = e + 0.5f + extra;
    n.x = static_cast<float>(order[i].depth);
    contour[k] = n.y;
    if (e > f) contour[k + 1] = e;
  }

  TreeNode& root = *order[0].n;
  root.x = 0;
  root.y = root.Out.empty() ? 0.0f : (root.Out.front().y + root.Out.back().y) / 2;
  if (rl)
    for (const Placed& p : order) p.n->x = -p.n->x;
}

float X(const TreeNode& n) { return n.x * 400 + 50; }
float Y(const TreeNode& n) { return n.y * 100 + 50; }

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
  std::vector<Placed> order = preorder(root);
  layout(order, rl);

  float minX = root.x, maxX = root.x, minY = root.y, maxY = root.y;
  for (const Placed& p : order) {
    minX = std::min(minX, p.n->x);
    maxX = std::max(maxX, p.n->x);
    minY = std::min(minY, p.n->y);
    maxY = std::max(maxY, p.n->y);
  }
  float left = minX * 400 + 10, top = minY * 100 + 10;
  float width = (maxX - minX) * 400 + 340, height = (maxY - minY) * 100 + 80;
  if (width < 1200) {
    left -= (1200 - width) / 2;
    width = 1200;
  }

  // About what each node writes (its path, circle and link), so that a large drawing is
  // written into one buffer instead of growing through copies twice its size.
  size_t bytes = 512;
  for (const Placed& p : order) {
    bytes += 448 + p.n->Name.size() + 2 * p.n->Id.size();
    for (const TreeNode& note : p.n->Notes) bytes += 120 + note.Name.size() + 2 * note.Id.size();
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
    const TreeNode& c = *order[i].n;
    const TreeNode& p = *order[static_cast<size_t>(order[i].parent)].n;
    float xp = X(p), yp = Y(p), xc = X(c), yc = Y(c);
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
  for (const Placed& p : order) drawNode(out, *p.n);
  out += "</svg>";
  return out;
}

}  // namespace vantor::graphs
