// The symbol drawings of the QR and Datamatrix methods, for callers outside templates.
//
// fa symbols, log table and contacts: `QR` is libqrencode at level H in the smallest version;
// `Datamatrix` is libdmtx ECC 200 read one pixel per module (its pixel rows run bottom-up and are
// flipped), with the white background sized to the symbol and its one-module quiet zone (a fixed
// 516 square left large symbols without a quiet zone on a dark page). The tests rasterise what we
// draw onto a black page and read it back with zbarimg and dmtxread. `LogTable` takes a path below
// the working directory only (`vantor::os::PathBelowWorkingDir`: no absolute path, no "..", no link
// out) and opens it read-only (`qarn::OpenLogReadOnly`): a missing file is logged and gives null,
// nothing is created. `AddUser` stores a bcrypt `$2b$` hash; `AddContact`'s code is 32 letters "A"
// to "Y" from OpenSSL's random bytes (rejection keeps them uniform), and an `f` that Exec does not
// run gives a failure text instead of the success text. `AddUser`, `ListUsers` and `AddContact` are
// `kNotFromDocuments`.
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
