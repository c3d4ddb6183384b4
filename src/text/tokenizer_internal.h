// Internal stages of the tokenizer, exposed for tests and benchmarks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::text::detail {

/// Whether every byte of a text is ASCII.
bool is_ascii(std::string_view text);

/// Appends the ASCII transliteration of a UTF-8 text; each byte that is not part of a valid
/// UTF-8 sequence, and each code point without a transliteration, becomes "[?]".
void transliterate_into(std::string_view utf8, std::string& ascii);

/// Whether a lower-case ASCII word is an English stop word.
bool is_stop_word(std::string_view word);

// Word_Break classes of the ASCII characters (UAX #29) as ICU's root locale tailors them: '@'
// counts as a letter (it keeps e-mail addresses in one segment) and ':' is not MidLetter.
// Hebrew letters, Katakana, Extend, Format and the remaining classes have no ASCII members.
enum WordClass : std::uint8_t {
    WB_OTHER = 0,
    WB_LETTER = 1,       // ALetter
    WB_DIGIT = 2,        // Numeric
    WB_CONNECTOR = 4,    // ExtendNumLet: '_'
    WB_MID_NUM_LET = 8,  // MidNumLet and Single_Quote: '.', '\''
    WB_MID_NUM = 16,     // MidNum: ',', ';'
    WB_ALNUM = 32,       // a real letter or digit, which makes a segment a word
    WB_WORD = WB_LETTER | WB_DIGIT | WB_CONNECTOR,
};

constexpr std::array<std::uint8_t, 256> word_classes() {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 'a'; c <= 'z'; ++c) classes[c] = WB_LETTER | WB_ALNUM;
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] = WB_LETTER | WB_ALNUM;
    for (int c = '0'; c <= '9'; ++c) classes[c] = WB_DIGIT | WB_ALNUM;
    classes['@'] = WB_LETTER;
    classes['_'] = WB_CONNECTOR;
    classes['.'] = WB_MID_NUM_LET;
    classes['\''] = WB_MID_NUM_LET;
    classes[','] = WB_MID_NUM;
    classes[';'] = WB_MID_NUM;
    return classes;
}

inline constexpr std::array<std::uint8_t, 256> WORD_CLASS = word_classes();

/// Calls on_word(begin, end) for each word-boundary segment of an ASCII text that holds a letter
/// or a digit, in order; the other segments (spaces, punctuation, "__", "@") are skipped.
template <class OnWord>
void for_each_word(std::string_view ascii, OnWord&& on_word) {
    const auto class_at = [&](std::size_t i) {
        return WORD_CLASS[static_cast<unsigned char>(ascii[i])];
    };
    const std::size_t size = ascii.size();
    std::size_t i = 0;
    while (i < size) {
        std::uint8_t previous = class_at(i);
        if (!(previous & WB_WORD)) {
            ++i;
            continue;
        }
        // Letters, digits and '_' never break between each other (WB5, WB8-10, WB13a/b); a
        // middle character joins two letters (WB6/7) or two digits (WB11/12). Everything else
        // breaks, and a segment can only start here after a break.
        const std::size_t begin = i;
        bool has_alnum = previous & WB_ALNUM;
        for (++i; i < size; ++i) {
            const std::uint8_t current = class_at(i);
            if (current & WB_WORD) {
                has_alnum |= (current & WB_ALNUM) != 0;
                previous = current;
                continue;
            }
            if (i + 1 == size) break;
            const std::uint8_t next = class_at(i + 1);
            const bool joins_letters =
                (previous & WB_LETTER) && (next & WB_LETTER) && (current & WB_MID_NUM_LET);
            const bool joins_digits = (previous & WB_DIGIT) && (next & WB_DIGIT) &&
                                      (current & (WB_MID_NUM | WB_MID_NUM_LET));
            if (!joins_letters && !joins_digits) break;
            has_alnum |= (next & WB_ALNUM) != 0;
            previous = next;
            ++i;
        }
        if (has_alnum) on_word(begin, i);
    }
}

}  // namespace vorn::text::detail
