// QR and Data Matrix symbols of a text, drawn as SVG (the methods QR and Datamatrix).
//
// QR: one line, no XML declaration: <svg xmlns width=S height=S style="">, a white
// background rect, then one 16 x 16 rect per module, column by column, dark "#000000" or
// light "#ffffff", offset by the 4-module quiet zone; S = (N + 8) * 16.
// Data Matrix: <svg width='30%' viewBox='-16 -16 W H'>, a white rect of W by H (the symbol
// and its one-module quiet zone), then one line per dark module, column by column.
#include <dmtx.h>
#include <qrencode.h>

#include <cstring>
#include <memory>

#include "qarn/format.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"
#include "vantor/fa/symbols.h"

namespace vantor::fa {

namespace {

constexpr int kModule = 16;
constexpr int kQuietZone = 4;

}  // namespace

std::string QRSvg(std::string_view text) {
  std::string data(text);
  // encodeString stops at a zero byte; such texts take 8-bit mode as a whole.
  QRcode* code = data.find('\0') == std::string::npos
                     ? QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1)
                     : QRcode_encodeData(static_cast<int>(data.size()),
                                         reinterpret_cast<const unsigned char*>(data.data()), 0,
                                         QR_ECLEVEL_H);
  if (!code) return {};
  std::unique_ptr<QRcode, decltype(&QRcode_free)> owner(code, QRcode_free);
  const int n = code->width;
  const int size = (n + 2 * kQuietZone) * kModule;
  std::string out;
  out.reserve(static_cast<size_t>(n) * n * 75 + 200);
  std::string s = std::to_string(size);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + s + "\" height=\"" + s +
         "\" style=\"\"><rect x=\"0\" y=\"0\" width=\"" + s + "\" height=\"" + s +
         "\" fill=\"#ffffff\"></rect>";
  for (int x = 0; x < n; ++x) {
    std::string xs = std::to_string((x + kQuietZone) * kModule);
    for (int y = 0; y < n; ++y) {
      bool dark = code->data[y * n + x] & 1;
      out += "<rect x=\"";
      out += xs;
      out += "\" y=\"";
      out += std::to_string((y + kQuietZone) * kModule);
      out += dark ? "\" width=\"16\" height=\"16\" fill=\"#000000\"></rect>"
                  : "\" width=\"16\" height=\"16\" fill=\"#ffffff\"></rect>";
    }
  }
  out += "</svg>";
  return out;
}

std::string DatamatrixSvg(std::string_view text) {
  DmtxEncode* enc = dmtxEncodeCreate();
  if (!enc) return {};
  std::unique_ptr<DmtxEncode, void (*)(DmtxEncode*)> owner(
      enc, [](DmtxEncode* e) { dmtxEncodeDestroy(&e); });
  // One pixel per module and no margin: the image is the module matrix.
  dmtxEncodeSetProp(enc, DmtxPropPixelPacking, DmtxPack8bppK);
  dmtxEncodeSetProp(enc, DmtxPropModuleSize, 1);
  dmtxEncodeSetProp(enc, DmtxPropMarginSize, 0);
  dmtxEncodeSetProp(enc, DmtxPropSizeRequest, DmtxSymbolSquareAuto);
  std::string data(text);
  if (data.empty() ||
      dmtxEncodeDataMatrix(enc, static_cast<int>(data.size()),
                           reinterpret_cast<unsigned char*>(data.data())) != DmtxPass) {
    return {};
  }
  DmtxImage* img = enc->image;
  const int cols = img->width, rows = img->height;
  const int w = cols * kModule + 2 * kModule, h = rows * kModule + 2 * kModule;
  std::string out = qarn::Sprintf("<svg width='30%%' viewBox='-16 -16 %d %d'>\n", w, h);
  out += qarn::Sprintf("<rect x='-16' y='-16' width='%d' height='%d' fill='#ffffff' />\n", w, h);
  for (int x = 0; x < cols; ++x) {
    for (int y = 0; y < rows; ++y) {
      // The encoder's pixel rows run bottom-up.
      int v = 255;
      if (dmtxImageGetPixelValue(img, x, rows - 1 - y, 0, &v) == DmtxPass && v < 128) {
        out += qarn::Sprintf("<rect x='%d' y='%d' width='16' height='16' fill='#000000' />\n",
                             x * kModule, y * kModule);
      }
    }
  }
  out += "\n</svg>";
  return out;
}

std::string FA::QR(const std::string& text) const { return QRSvg(text); }
std::string FA::Datamatrix(const std::string& text) const { return DatamatrixSvg(text); }

namespace internal {

std::vector<qarn::Method> symbolMethods() {
  return {
      qarn::Bind<&FA::QR>("QR", qarn::kMarkup),
      qarn::Bind<&FA::Datamatrix>("Datamatrix", qarn::kMarkup),
  };
}

}  // namespace internal
}  // namespace vantor::fa
