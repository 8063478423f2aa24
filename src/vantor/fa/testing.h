// Reading back the symbols we draw: an SVG of rects rasterised as drawn onto a black page
// (a dark theme), so a symbol reads only when its own white background gives it a quiet
// zone, and a decoder command (zbarimg, dmtxread) run on the picture.
#pragma once

#include <expat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace vantor::fa::testing {

inline constexpr int kUnitsPerPixel = 4;  // a 16-unit module is 4 pixels
inline constexpr int kPage = 64;          // black around the drawing, in SVG units

// A grey picture of the rects of an SVG drawing, filled in document order.
struct Raster {
  int x0 = 0, y0 = 0, width = 0, height = 0;  // the drawing's box in SVG units
  std::vector<unsigned char> px;
  std::string error;

  int w() const { return (width + 2 * kPage) / kUnitsPerPixel; }
  int h() const { return (height + 2 * kPage) / kUnitsPerPixel; }

  void fill(int x, int y, int rw, int rh, unsigned char v) {
    for (int py = (y - y0 + kPage) / kUnitsPerPixel; py < (y - y0 + kPage + rh) / kUnitsPerPixel; ++py)
      for (int px_ = (x - x0 + kPage) / kUnitsPerPixel; px_ < (x - x0 + kPage + rw) / kUnitsPerPixel; ++px_)
        if (px_ >= 0 && py >= 0 && px_ < w() && py < h()) px[py * w() + px_] = v;
  }
};

inline void XMLCALL start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& r = *static_cast<Raster*>(data);
  auto attr = [&](const char* key) -> std::string {
    for (int i = 0; attrs[i]; i += 2)
      if (std::string(attrs[i]) == key) return attrs[i + 1];
    return "";
  };
  std::string el = name;
  if (el == "svg") {
    if (std::string vb = attr("viewBox"); !vb.empty()) {
      std::sscanf(vb.c_str(), "%d %d %d %d", &r.x0, &r.y0, &r.width, &r.height);
    } else {
      r.width = std::stoi(attr("width"));
      r.height = std::stoi(attr("height"));
    }
    r.px.assign(static_cast<size_t>(r.w()) * r.h(), 0);
  } else if (el == "rect") {
    std::string fill = attr("fill");
    if (fill != "#000000" && fill != "#ffffff") r.error = "fill " + fill;
    r.fill(std::stoi(attr("x")), std::stoi(attr("y")), std::stoi(attr("width")),
           std::stoi(attr("height")), fill == "#ffffff" ? 255 : 0);
  } else {
    r.error = "element " + el;
  }
}

inline Raster rasterise(const std::string& svg) {
  Raster r;
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &r);
  XML_SetStartElementHandler(p, start);
  if (XML_Parse(p, svg.data(), static_cast<int>(svg.size()), 1) != XML_STATUS_OK) {
    r.error = XML_ErrorString(XML_GetErrorCode(p));
  }
  XML_ParserFree(p);
  return r;
}

// What a decoder command reads from the picture (a PGM file).
inline std::string decode(const Raster& r, const std::string& dir, const std::string& command) {
  std::string file = dir + "/symbol.pgm";
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << r.w() << " " << r.h() << "\n255\n";
    out.write(reinterpret_cast<const char*>(r.px.data()), static_cast<std::streamsize>(r.px.size()));
  }
  std::string text;
  FILE* f = popen((command + " " + file + " 2>/dev/null").c_str(), "r");
  if (!f) return "<no decoder>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  pclose(f);
  return text;
}

}  // namespace vantor::fa::testing
