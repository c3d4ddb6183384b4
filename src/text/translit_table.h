// Internal: the generated table from code point to ASCII transliteration.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::text::detail {

/// Code points per block of the two-level table; identical blocks are stored once.
constexpr unsigned TRANSLIT_BLOCK_SHIFT = 7;
constexpr char32_t TRANSLIT_BLOCK_MASK = (char32_t{1} << TRANSLIT_BLOCK_SHIFT) - 1;
constexpr char32_t TRANSLIT_MAX_CODE_POINT = 0x10FFFF;
constexpr std::size_t TRANSLIT_BLOCK_COUNT = (TRANSLIT_MAX_CODE_POINT >> TRANSLIT_BLOCK_SHIFT) + 1;
/// What a code point without an ASCII transliteration becomes; string 0 of the pool.
constexpr std::string_view TRANSLIT_UNKNOWN = "[?]";

/// Block of each group of code points (index: code point >> TRANSLIT_BLOCK_SHIFT).
extern const std::uint16_t TRANSLIT_BLOCK_OF[TRANSLIT_BLOCK_COUNT];
/// String of each code point (index: block << TRANSLIT_BLOCK_SHIFT | code point & mask).
extern const std::uint16_t TRANSLIT_STRING_OF[];
/// Start of each string in TRANSLIT_POOL; string i ends where string i + 1 starts.
extern const std::uint32_t TRANSLIT_STRING_START[];
/// All distinct transliterations, concatenated.
extern const char TRANSLIT_POOL[];

/// The ASCII transliteration of a code point (at most TRANSLIT_MAX_CODE_POINT); may be empty.
inline std::string_view transliteration_of(char32_t code_point) {
    const std::uint32_t block = TRANSLIT_BLOCK_OF[code_point >> TRANSLIT_BLOCK_SHIFT];
    const std::uint16_t string =
        TRANSLIT_STRING_OF[(block << TRANSLIT_BLOCK_SHIFT) | (code_point & TRANSLIT_BLOCK_MASK)];
    const std::uint32_t start = TRANSLIT_STRING_START[string];
    return {TRANSLIT_POOL + start, TRANSLIT_STRING_START[string + 1] - start};
}

}  // namespace vorn::text::detail
