// UTF-8 decoding and transliteration to ASCII through the generated table.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text/tokenizer_internal.h"
#include "text/translit_table.h"

namespace vorn::text::detail {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return byte >= low && byte <= high;
}

// Decodes the well-formed UTF-8 sequence that starts with a non-ASCII byte at `text[at]`;
// returns its length, or 0 when the lead byte does not start one (overlong forms, surrogates
// and values above U+10FFFF included).
std::size_t decode(std::string_view text, std::size_t at, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const std::size_t left = text.size() - at;
    const unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left < 2 || !is_continuation(byte(1))) return 0;
        code_point = (char32_t{lead} & 0x1F) << 6 | (byte(1) & 0x3F);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte's range excludes overlong forms (E0) and surrogates (ED).
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (left < 3 || !is_continuation(byte(1), low, high) || !is_continuation(byte(2))) {
            return 0;
        }
        code_point =
            (char32_t{lead} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // The second byte's range excludes overlong forms (F0) and values above U+10FFFF (F4).
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        if (left < 4 || !is_continuation(byte(1), low, high) || !is_continuation(byte(2)) ||
            !is_continuation(byte(3))) {
            return 0;
        }
        code_point = (char32_t{lead} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
                     (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
        return 4;
    }
    return 0;
}

// Length of the run of ASCII bytes that starts at `at`.
std::size_t ascii_run(std::string_view text, std::size_t at) {
    std::size_t i = at;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, text.data() + i, 8);
        if (chunk & HIGH_BITS) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i - at;
}

}  // namespace

bool is_ascii(std::string_view text) { return ascii_run(text, 0) == text.size(); }

void transliterate_into(std::string_view utf8, std::string& ascii) {
    std::size_t at = 0;
    while (at < utf8.size()) {
        const std::size_t run = ascii_run(utf8, at);
        ascii.append(utf8.data() + at, run);
        at += run;
        if (at == utf8.size()) break;
        char32_t code_point = 0;
        if (const std::size_t length = decode(utf8, at, code_point)) {
            ascii.append(transliteration_of(code_point));
            at += length;
        } else {
            ascii.append(TRANSLIT_UNKNOWN);
            ++at;
        }
    }
}

}  // namespace vorn::text::detail
