// The symbol drawings of the QR and Datamatrix methods, for callers outside templates.
#pragma once

#include <string>
#include <string_view>

namespace vantor::fa {

// A QR code at error-correction level H in the smallest version that holds the text, as
// one SVG element; the empty text when no version holds it.
std::string QRSvg(std::string_view text);
// A Data Matrix symbol (ECC 200) of the encoder's size as SVG; the empty text when the
// text cannot be encoded.
std::string DatamatrixSvg(std::string_view text);

}  // namespace vantor::fa
