// The symbols we draw, read back by real decoders (vantor/fa/testing.h rasterises them).
#include <gtest/gtest.h>

#include <string>

#include "vantor/fa/symbols.h"
#include "vantor/fa/testing.h"
#include "vantor/sqlobj/testing.h"

namespace vantor::fa {
namespace {

using vantor::fa::testing::decode;
using vantor::fa::testing::Raster;
using vantor::fa::testing::rasterise;

struct Case {
  std::string name;
  std::string text;
};

const Case kTexts[] = {
    {.name = "item id", .text = "0123456789abcdef0123456789abcdef"},
    {"short", "1"},
    {"blanks and punctuation", "Pump P-101: seal <leak> & \"drip\""},
    {"UTF-8", "Prüfstand Ölpumpe ✓"},
    {"long", std::string(600, 'x') + "end"},
};

// Each text drawn by `draw` and read back by the decoder command.
void expectDecoded(std::string (*draw)(std::string_view), const std::string& command,
                   const std::string& newline) {
  sqlobj::testing::TempDir dir;
  for (const auto& c : kTexts) {
    SCOPED_TRACE(c.name);
    std::string svg = draw(c.text);
    ASSERT_FALSE(svg.empty());
    Raster r = rasterise(svg);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(decode(r, dir.path(), command), c.text + newline);
  }
}

TEST(Symbols, QRDecodes) { expectDecoded(QRSvg, "zbarimg -q --raw", "\n"); }

TEST(Symbols, DatamatrixDecodes) { expectDecoded(DatamatrixSvg, "dmtxread -N1", ""); }

}  // namespace
}  // namespace vantor::fa
