#include "search/document_text.h"

#include <cstddef>

namespace vorn::search {
namespace {

// Length in bytes of the white-space code point that `text` starts with, 0 when it starts with
// anything else. The White_Space code points are U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000; matched on their UTF-8 bytes.
std::size_t space_length(std::string_view text) {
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

// Length of the white-space code point that `text` ends with, 0 when none.
std::size_t trailing_space_length(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        if (space_length(text.substr(text.size() - length)) == length) return length;
    }
    return 0;
}

void append_joined(std::string& out, std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t length = space_length(text)) text.remove_prefix(length);
    while (const std::size_t length = trailing_space_length(text)) text.remove_suffix(length);
    return text;
}

std::string metadata_to_string(const std::optional<Metadata>& metadata) {
    std::string out;
    if (!metadata) return out;
    for (const auto& [raw_key, raw_value] : *metadata) {
        append_joined(out, trim_white_space(raw_key));
        append_joined(out, trim_white_space(raw_value));
    }
    return out;
}

std::string collect_document_text(const DocumentInfo& document) {
    std::string out(trim_white_space(document.text));
    append_joined(out, metadata_to_string(document.metadata));
    return out;
}

}  // namespace vorn::search
