#pragma once

// Whether bytes are UTF-8 exactly as Unicode defines it (its table of
// well-formed byte sequences): every code point from U+0000 to U+10FFFF but
// the surrogates, each in its one shortest form. Decoders that still take
// the old six-byte forms, code points above U+10FFFF or overlong forms let
// through text that no other reader takes as the same characters.

#include <string_view>

namespace utf8 {

bool is_valid(std::string_view bytes);

} // namespace utf8
