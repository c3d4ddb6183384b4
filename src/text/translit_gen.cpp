// Build-time generator of the transliteration table (translit_table.h): applies ICU's
// "Any-Latin; Latin-ASCII" to every assigned code point once and writes the result as C++ arrays.
// Usage: translit_gen OUTPUT.cpp

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "translit_table.h"

namespace {

using vorn::text::detail::TRANSLIT_BLOCK_COUNT;
using vorn::text::detail::TRANSLIT_BLOCK_SHIFT;
using vorn::text::detail::TRANSLIT_MAX_CODE_POINT;
using vorn::text::detail::TRANSLIT_UNKNOWN;

constexpr std::uint32_t BLOCK_SIZE = std::uint32_t{1} << TRANSLIT_BLOCK_SHIFT;

// Distinct transliterations in order of first use; string 0 is the unknown marker, so that
// code points without a transliteration need no entry of their own.
class StringTable {
  public:
    StringTable() { index_of(std::string(TRANSLIT_UNKNOWN)); }

    std::uint32_t index_of(const std::string& text) {
        const auto [it, inserted] = index_.try_emplace(text, strings_.size());
        if (inserted) strings_.push_back(text);
        return it->second;
    }
    const std::vector<std::string>& strings() const { return strings_; }

  private:
    std::map<std::string, std::uint32_t> index_;
    std::vector<std::string> strings_;
};

bool is_ascii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The ASCII transliteration of one code point, or nothing when ICU leaves non-ASCII behind.
bool transliterate(icu::Transliterator& to_ascii, UChar32 code_point, std::string& out) {
    icu::UnicodeString text(code_point);
    to_ascii.transliterate(text);
    out.clear();
    text.toUTF8String(out);
    return is_ascii(out);
}

// Emits an array body, a fixed number of values per line.
template <class T>
void write_values(std::FILE* file, const std::vector<T>& values) {
    constexpr std::size_t PER_LINE = 24;
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::fprintf(file, "%lu,", static_cast<unsigned long>(values[i]));
        if (i % PER_LINE == PER_LINE - 1 || i + 1 == values.size()) std::fputc('\n', file);
    }
}

// Emits the pool as adjacent string literals; octal escapes are always three digits, so a
// following digit can never extend them.
void write_pool(std::FILE* file, const std::vector<std::string>& strings) {
    std::size_t line = 0;
    std::fputs("\"", file);
    for (const std::string& text : strings) {
        for (const char c : text) {
            if (c == '"' || c == '\\' || c == '?') {
                std::fprintf(file, "\\%c", c);
                line += 2;
            } else if (c < 0x20 || c == 0x7F) {
                std::fprintf(file, "\\%03o", static_cast<unsigned>(c));
                line += 4;
            } else {
                std::fputc(c, file);
                line += 1;
            }
        }
        if (line >= 90) {
            std::fputs("\"\n\"", file);
            line = 0;
        }
    }
    std::fputs("\"", file);
}

int run(const char* output_path) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> to_ascii(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !to_ascii) {
        std::fprintf(stderr, "translit_gen: cannot create the transliterator: %s\n",
                     u_errorName(status));
        return 1;
    }

    StringTable strings;
    std::vector<std::uint32_t> string_of(TRANSLIT_MAX_CODE_POINT + 1, 0);
    std::string ascii;
    for (UChar32 code_point = 0; code_point <= static_cast<UChar32>(TRANSLIT_MAX_CODE_POINT);
         ++code_point) {
        if (code_point < 0x80) {
            string_of[code_point] = strings.index_of(std::string(1, static_cast<char>(code_point)));
            continue;
        }
        if (U_IS_SURROGATE(code_point) || !u_isdefined(code_point)) continue;
        if (transliterate(*to_ascii, code_point, ascii)) {
            string_of[code_point] = strings.index_of(ascii);
        }
    }

    // Blocks of BLOCK_SIZE code points, each distinct block stored once.
    std::map<std::vector<std::uint32_t>, std::uint32_t> block_index;
    std::vector<std::uint32_t> block_of;
    std::vector<std::uint32_t> block_strings;
    for (std::size_t block = 0; block < TRANSLIT_BLOCK_COUNT; ++block) {
        const auto first = string_of.begin() + static_cast<std::ptrdiff_t>(block * BLOCK_SIZE);
        std::vector<std::uint32_t> entries(first, first + BLOCK_SIZE);
        const auto [it, inserted] =
            block_index.try_emplace(entries, static_cast<std::uint32_t>(block_index.size()));
        if (inserted) block_strings.insert(block_strings.end(), entries.begin(), entries.end());
        block_of.push_back(it->second);
    }

    std::vector<std::uint32_t> string_start;
    std::uint64_t pool_size = 0;
    for (const std::string& text : strings.strings()) {
        string_start.push_back(static_cast<std::uint32_t>(pool_size));
        pool_size += text.size();
    }
    string_start.push_back(static_cast<std::uint32_t>(pool_size));
    // The table stores string and block numbers in 16 bits.
    if (strings.strings().size() > 0xFFFF || block_index.size() > 0xFFFF ||
        pool_size > 0xFFFFFFFF) {
        std::fprintf(stderr, "translit_gen: table too large (%zu strings, %zu blocks)\n",
                     strings.strings().size(), block_index.size());
        return 1;
    }

    std::FILE* file = std::fopen(output_path, "w");
    if (!file) {
        std::perror(output_path);
        return 1;
    }
    std::fputs(
        "// Generated by translit_gen from ICU's \"Any-Latin; Latin-ASCII\"; do not edit.\n"
        "#include \"text/translit_table.h\"\n\n"
        "namespace vorn::text::detail {\n\n",
        file);
    std::fputs("const std::uint16_t TRANSLIT_BLOCK_OF[TRANSLIT_BLOCK_COUNT] = {\n", file);
    write_values(file, block_of);
    std::fputs("};\n\nconst std::uint16_t TRANSLIT_STRING_OF[] = {\n", file);
    write_values(file, block_strings);
    std::fputs("};\n\nconst std::uint32_t TRANSLIT_STRING_START[] = {\n", file);
    write_values(file, string_start);
    std::fputs("};\n\nconst char TRANSLIT_POOL[] =\n", file);
    write_pool(file, strings.strings());
    std::fputs(";\n\n}  // namespace vorn::text::detail\n", file);
    const bool failed = std::ferror(file) != 0;
    if (std::fclose(file) != 0 || failed) {
        std::fprintf(stderr, "translit_gen: cannot write %s\n", output_path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: translit_gen OUTPUT.cpp\n");
        return 2;
    }
    return run(argv[1]);
}
