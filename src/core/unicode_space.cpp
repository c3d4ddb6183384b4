#include "core/unicode_space.h"

#include <cstddef>

namespace vorn {
namespace {

// Length in bytes of the white-space code point that `text` starts with, 0 when it starts with
// anything else. The White_Space code points are U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000; matched on their UTF-8 bytes.
std::size_t white_space_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead == 0x20 || (lead >= 0x09 && lead <= 0x0D)) return 1;
    if (lead == 0xC2) return text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
    if (text.size() < 3) return 0;
    const unsigned char second = byte(1);
    const unsigned char third = byte(2);
    bool space = false;
    if (lead == 0xE1) {
        space = second == 0x9A && third == 0x80;
    } else if (lead == 0xE2 && second == 0x80) {
        space = (third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF;
    } else if (lead == 0xE2 && second == 0x81) {
        space = third == 0x9F;
    } else if (lead == 0xE3) {
        space = second == 0x80 && third == 0x80;
    }
    return space ? 3 : 0;
}

// Length of the white-space code point that `text` ends with, 0 when none: each is 1 to 3 bytes.
std::size_t trailing_white_space_length(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        if (white_space_length(text.substr(text.size() - length)) == length) return length;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t length = white_space_length(text)) text.remove_prefix(length);
    while (const std::size_t length = trailing_white_space_length(text)) {
        text.remove_suffix(length);
    }
    return text;
}

}  // namespace vorn
