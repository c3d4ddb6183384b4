/*
 * Tests tokenization in several ways. Fixed cases check the tokens: lowercased, stemmed, and with
 * stop words removed. Random words are checked against the Snowball English stemmer called
 * directly, and repeated runs check that every thread gets the same tokens. The ASCII
 * transliteration is compared with ICU's "Any-Latin; Latin-ASCII" transform for every code point,
 * and the word splitter with ICU's word break iterator on random ASCII. Most checks run tokenize
 * and also the word-by-word path through for_each_word and word_token, which must agree. The
 * random tests print their seed so that a failure can be replayed with VORN_TEST_SEED.
 */
#include "text/tokenizer.h"

#include <gtest/gtest.h>
#include <libstemmer.h>
#include <unicode/brkiter.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "text/tokenizer_internal.h"

namespace vorn::text {
namespace {

using Tokens = std::vector<std::string>;
using Segments = std::vector<std::pair<std::size_t, std::size_t>>;

// A fresh sample on each run; VORN_TEST_SEED replays one.
std::uint64_t test_seed() {
    // The value is read as base 10; a value that is not a number parses as 0 and is used as the
    // seed anyway.
    if (const char* given = std::getenv("VORN_TEST_SEED")) return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

// The text with bytes outside printable ASCII written as \xNN, for failure messages.
std::string shown(std::string_view text) {
    // Bytes 0x20 to 0x7E pass through, except backslash and double quote, so the output stays
    // unambiguous; every other byte is written as two hex digits, e.g. byte 0xC3 becomes \xc3
    // (high nibble 0xC gives 'c', low nibble 3 gives '3').
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
            out += c;
        } else {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
    return out + "\"";
}

std::string utf8_of(char32_t code_point) {
    std::string out;
    // ICU encodes the single code point as UTF-8 and appends it to out.
    icu::UnicodeString(static_cast<UChar32>(code_point)).toUTF8String(out);
    return out;
}

std::string transliterated(std::string_view text) {
    std::string ascii;
    // transliterate_into appends to its output, so a fresh string gives the text's transliteration
    // alone.
    detail::transliterate_into(text, ascii);
    return ascii;
}

// The tokens of a text made word by word, as a keyword index that stems each distinct word once
// makes them.
Tokens tokens_word_by_word(std::string_view text) {
    Tokens tokens;
    // word_token gives no value for a word that yields no token, such as a stop word, so only
    // words that survive are appended, in text order.
    for_each_word(text, [&](std::string_view word) {
        if (const std::optional<std::string_view> token = word_token(word)) {
            tokens.emplace_back(*token);
        }
    });
    return tokens;
}

struct TokenizeCase {
    std::string_view text;
    Tokens tokens;
};

// Each case is checked twice, through tokenize and through the word-by-word path, so the two must
// give the same tokens, stop words and empty input included.
TEST(Tokenize, GivesStemmedTokensWithoutStopWords) {
    const TokenizeCase cases[] = {
        {"The Cats are running!", {"cat", "run"}},
        {"Café", {"cafe"}},
        {"ran", {"ran"}},
        {"running cats", {"run", "cat"}},
        {"the of and", {}},
        {"", {}},
        {"   \t\r\n ", {}},
        {"cat cat", {"cat", "cat"}},
        {"Cat, cat; CAT.", {"cat", "cat", "cat"}},
        // Stop words match whole segments, apostrophes included, in any case.
        {"don't", {}},
        {"Don’t STOP", {"stop"}},
        {"THE Should've Won't s t", {}},
        {"dont", {"dont"}},
        // Symbols without a transliteration become "[?]", which holds no letter or digit.
        {"€", {}},
        {"😀", {}},
        {"x€z 5€", {"x", "z", "5"}},
        // Invalid UTF-8 bytes split words like any unknown character.
        {"ab\xFFgh\xC3", {"ab", "gh"}},
        {"\xC0\xAF\xED\xA0\x80", {}},
        // Word boundaries: '.' and '\'' join letters, ',', ';' and '.' join digits, '_' joins
        // anything, '@' counts as a letter, ':' splits.
        {"e.g. 3.14 1,000 p:q", {"e.g", "3.14", "1,000", "p", "q"}},
        {"mail bob@example.org @@ @", {"mail", "bob@example.org"}},
        {"hello_world __ _1", {"hello_world", "_1"}},
        {"e-mail C++ a1b2", {"e", "mail", "c", "a1b2"}},
        {"cat's CATS'", {"cat", "cat"}},
        // Transliteration of other scripts.
        {"Straße ÉCOLE", {"strass", "ecol"}},
        {"Москва", {"moskva"}},
        {"北京", {"beij"}},
    };
    for (const TokenizeCase& c : cases) {
        EXPECT_EQ(tokenize(c.text), c.tokens) << "text " << shown(c.text);
        EXPECT_EQ(tokens_word_by_word(c.text), c.tokens) << "word by word, text " << shown(c.text);
    }
}

TEST(Tokenize, AppendsToExistingTokens) {
    Tokens tokens = {"kept"};
    // Tokens are appended after "kept" rather than replacing it, and empty text appends nothing.
    tokenize_into("Cats running", tokens);
    tokenize_into("", tokens);
    EXPECT_EQ(tokens, (Tokens{"kept", "cat", "run"}));
}

TEST(Tokenize, KeepsVeryLongWords) {
    std::string word;
    // 50,000 repetitions of "ab" make a 100,000-byte word; the second copy ends in "S", which is
    // lowercased and stemmed away, so both tokens must equal the word itself with no length cap.
    for (int i = 0; i < 50000; ++i) word += "ab";
    const Tokens tokens = tokenize(word + " " + word + "S");
    // Not EXPECT_EQ, which would print the words.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_TRUE(tokens[0] == word) << "first token of " << tokens[0].size() << " characters";
    EXPECT_TRUE(tokens[1] == word) << "second token of " << tokens[1].size() << " characters";
    EXPECT_TRUE(tokens_word_by_word(word + " " + word + "S") == tokens);
}

// Words of every length, in random order so that the cache both hits and evicts, against the
// stemmer called directly.
TEST(Tokenize, MatchesTheStemmerOnRandomWords) {
    const std::uint64_t seed = test_seed();
    std::cout << "random words seed " << seed << " (rerun with VORN_TEST_SEED=" << seed << ")\n";
    std::mt19937_64 random(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 40000; ++i) {
        // Words are 1 to 40 characters from a 20-character alphabet that mixes case and includes
        // the apostrophe, so the same word recurs often enough to hit the cache while the 40,000
        // distinct words force evictions.
        std::string word(1 + random() % 40, ' ');
        for (char& c : word) c = "abcdeilnorstuyAEINS'"[random() % 20];
        words.push_back(word);
    }
    const std::unique_ptr<sb_stemmer, void (*)(sb_stemmer*)> stemmer(
        sb_stemmer_new("english", "UTF_8"), sb_stemmer_delete);
    ASSERT_NE(stemmer, nullptr);
    for (int round = 0; round < 100000; ++round) {
        const std::string& word = words[random() % words.size()];
        std::string lower = word;
        // The stemmer is given the lowercased word, since tokenize lowercases before stemming.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Apostrophes at the ends are segments of their own; tokenize sees the word between.
        const std::size_t first = lower.find_first_not_of('\'');
        // Words made only of apostrophes, or holding two in a row, are not checked; otherwise
        // outer apostrophes are trimmed, e.g. "'Cats'" becomes "cats", which stems to "cat".
        if (first == std::string::npos || lower.find("''") != std::string::npos) continue;
        lower = lower.substr(first, lower.find_last_not_of('\'') + 1 - first);
        Tokens expected;
        // is_stop_word is exact and case-sensitive, so it is asked about the lowercased, trimmed
        // word, the same form tokenize matches.
        if (!detail::is_stop_word(lower)) {
            const sb_symbol* stem =
                sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(lower.data()),
                                static_cast<int>(lower.size()));
            ASSERT_NE(stem, nullptr);
            // The stem is copied at once into the expected list, before the stemmer is called
            // again; its length comes from sb_stemmer_length.
            expected.emplace_back(reinterpret_cast<const char*>(stem),
                                  sb_stemmer_length(stemmer.get()));
        }
        // ASSERT stops the test at the first mismatching word, so one bad stem doesn't flood the
        // output.
        ASSERT_EQ(tokenize(word), expected) << "word " << shown(word) << ", seed " << seed;
    }
}

TEST(Tokenize, GivesTheSameTokensOnEveryThread) {
    const std::string_view texts[] = {
        "The Cats are running!", "Caf\xC3\xA9 au lait, na\xC3\xAFve r\xC3\xA9sum\xC3\xA9s",
        "generalizations of the hopeful organizations", "1,000 e.g. don't stop"};
    std::vector<Tokens> expected;
    // The expected tokens are computed on this thread before any worker starts.
    for (const std::string_view text : texts) expected.push_back(tokenize(text));
    std::vector<std::vector<Tokens>> seen(4);
    std::vector<std::thread> threads;
    for (std::vector<Tokens>& results : seen) {
        threads.emplace_back([&texts, &results] {
            for (int round = 0; round < 200; ++round) {
                // Each round appends the four texts in order, so results[i] belongs to texts[i %
                // 4]; 200 rounds give 800 results per thread.
                for (const std::string_view text : texts) results.push_back(tokenize(text));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::vector<Tokens>& results : seen) {
        ASSERT_EQ(results.size(), 200 * std::size(texts));
        for (std::size_t i = 0; i < results.size(); ++i) {
            ASSERT_EQ(results[i], expected[i % std::size(texts)]) << "result " << i;
        }
    }
}

TEST(StopWords, AreMatchedExactly) {
    // Matching is exact: "The" differs from "the", "them selves" is not "themselves", and the
    // empty string is not a stop word.
    const std::pair<std::string_view, bool> cases[] = {
        {"the", true},          {"don't", true}, {"wouldn't", true}, {"y", true},
        {"themselves", true},   {"The", false},  {"don", true},      {"dont", false},
        {"them selves", false}, {"", false},     {"b", false},       {"cat", false},
    };
    for (const auto& [word, is_stop] : cases) {
        EXPECT_EQ(detail::is_stop_word(word), is_stop) << "word " << shown(word);
    }
}

struct TransliterationCase {
    std::string_view utf8;
    std::string_view ascii;
};

TEST(Transliteration, MapsCodePointsAndRefusesInvalidBytes) {
    // A code point with no ASCII form gives "[?]". A byte that is not part of a well-formed
    // sequence gives one "[?]" of its own, whether it is a stray continuation byte, a truncated
    // lead, or part of an overlong or surrogate form. For example, "\xE2\x82x\xE2\x82\xAC" gives
    // two "[?]" for the cut-off sequence, then x, then one "[?]" for the complete sequence.
    const TransliterationCase cases[] = {
        {"", ""},
        {"plain ASCII\t\x01\x7F", "plain ASCII\t\x01\x7F"},
        {"Café", "Cafe"},
        {"Æsir ß", "AEsir ss"},
        {"“quoted” ’", "\"quoted\" '"},
        {"a\u00A0z", "a z"},
        {"αβγ", "abg"},
        // Symbols the transliterator leaves alone, emoji, unassigned (U+0378) and private-use
        // (U+E000, U+10FFFF) code points.
        {"€™°µ", "[?][?][?][?]"},
        {"😀", "[?]"},
        {"\xCD\xB8", "[?]"},
        {"\xEE\x80\x80", "[?]"},
        {"\xF4\x8F\xBF\xBF", "[?]"},
        // Each byte outside a well-formed sequence is one unknown character.
        {"\xFF", "[?]"},
        {"a\x80z", "a[?]z"},
        {"\xC3", "[?]"},
        {"\xC3z", "[?]z"},
        {"\xE2\x82", "[?][?]"},
        {"\xE2\x82x\xE2\x82\xAC", "[?][?]x[?]"},
        {"\xC0\xAF", "[?][?]"},
        {"\xC1\xBF", "[?][?]"},
        {"\xE0\x80\xAF", "[?][?][?]"},
        {"\xF0\x80\x80\xAF", "[?][?][?][?]"},
        {"\xED\xA0\x80", "[?][?][?]"},
        {"\xED\x9F\xBF", "[?]"},  // U+D7FF, the last code point before the surrogates
        {"\xF4\x90\x80\x80", "[?][?][?][?]"},
        {"\xF5\x80\x80\x80", "[?][?][?][?]"},
        {"\xF0\x9F\x98", "[?][?][?]"},
    };
    for (const TransliterationCase& c : cases) {
        EXPECT_EQ(transliterated(c.utf8), c.ascii) << "text " << shown(c.utf8);
    }
}

TEST(Transliteration, DetectsAscii) {
    EXPECT_TRUE(detail::is_ascii(""));
    EXPECT_TRUE(detail::is_ascii("just ASCII, longer than one eight-byte chunk\x7F"));
    // Moving one non-ASCII byte through all 20 offsets puts it inside the first eight bytes, the
    // second eight, and the four-byte tail, so no stretch of the text goes unchecked.
    for (std::size_t at = 0; at < 20; ++at) {
        std::string text(20, 'a');
        text[at] = '\xC3';
        EXPECT_FALSE(detail::is_ascii(text)) << "non-ASCII byte at " << at;
    }
}

// The generated table against the transliterator itself, for every code point.
TEST(Transliteration, TableMatchesIcuForEveryCodePoint) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::Transliterator> to_ascii(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    int mismatches = 0;
    // Every non-ASCII code point up to U+10FFFF is tried, except surrogates, which cannot be
    // encoded on their own; the loop stops after 10 mismatches to keep the output short.
    for (UChar32 code_point = 0x80; code_point <= 0x10FFFF && mismatches < 10; ++code_point) {
        if (U_IS_SURROGATE(code_point)) continue;
        // The expected form is "[?]" for undefined code points, and also for defined ones whose
        // ICU output still holds non-ASCII characters.
        std::string expected = "[?]";
        if (u_isdefined(code_point)) {
            icu::UnicodeString text(code_point);
            to_ascii->transliterate(text);
            std::string ascii;
            text.toUTF8String(ascii);
            if (detail::is_ascii(ascii)) expected = ascii;
        }
        const std::string actual = transliterated(utf8_of(static_cast<char32_t>(code_point)));
        if (actual != expected) {
            ++mismatches;
            ADD_FAILURE() << "U+" << std::hex << code_point << ": " << shown(actual)
                          << " instead of " << shown(expected);
        }
    }
}

// Segments holding a letter or digit, as ICU's word break iterator finds them.
Segments icu_word_segments(icu::BreakIterator& words, std::string_view ascii) {
    // The text is ASCII, so each UTF-16 unit is one byte and ICU's offsets index ascii directly.
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(ascii);
    words.setText(text);
    Segments segments;
    std::int32_t begin = words.first();
    for (std::int32_t end = words.next(); end != icu::BreakIterator::DONE;
         begin = end, end = words.next()) {
        for (std::int32_t i = begin; i < end; ++i) {
            // A segment is kept only if it holds a letter or digit by isalnum, so "@@" and runs of
            // punctuation or spaces are dropped, matching what the tokenizer yields.
            if (std::isalnum(static_cast<unsigned char>(ascii[static_cast<std::size_t>(i)]))) {
                segments.emplace_back(begin, end);
                break;
            }
        }
    }
    return segments;
}

Segments word_segments(std::string_view ascii) {
    Segments segments;
    // for_each_word hands over byte offsets of each word, collected here in the same pair form as
    // icu_word_segments.
    detail::for_each_word(
        ascii, [&](std::size_t begin, std::size_t end) { segments.emplace_back(begin, end); });
    return segments;
}

TEST(WordSplitting, AgreesWithIcuOnRandomAscii) {
    // Word characters and the characters with word-break rules of their own are weighted up;
    // the rest of printable ASCII and some controls appear too.
    constexpr std::string_view ALPHABET =
        "aaabbeeiXYZ00112''''.....,,,,::;;___@@    \t\r\n\v\f\x01\x7F"
        "!\"#$%&()*+-/<=>?[\\]^`{|}~";
    const std::uint64_t seed = test_seed();
    std::cout << "word splitting seed " << seed << " (rerun with VORN_TEST_SEED=" << seed << ")\n";
    std::mt19937_64 random(seed);
    // The root locale ("") and "en" each get their own break iterator, and the splitter must agree
    // with both.
    for (const char* locale : {"", "en"}) {
        UErrorCode status = U_ZERO_ERROR;
        const std::unique_ptr<icu::BreakIterator> words(
            icu::BreakIterator::createWordInstance(icu::Locale(locale), status));
        ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
        for (int round = 0; round < 5000; ++round) {
            // Texts are 0 to 23 characters long, so the empty text is covered too.
            std::string text(random() % 24, ' ');
            for (char& c : text) c = ALPHABET[random() % ALPHABET.size()];
            // Segments must match exactly, boundaries and order included.
            ASSERT_EQ(word_segments(text), icu_word_segments(*words, text))
                << "text " << shown(text) << ", locale \"" << locale << "\", seed " << seed;
        }
    }
}

}  // namespace
}  // namespace vorn::text
