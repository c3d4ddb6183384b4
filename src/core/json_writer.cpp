/*
 * Writes compact JSON into one growing string. after_value_ records whether the last thing written
 * was a complete value. begin_value, which every scalar and opener calls first, turns that flag
 * into a separating comma. Openers and key() clear it, so the first member or element and a key's
 * value get no comma. Integers go through to_chars, and floats are laid out by append_real.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace vorn::json {
namespace {

// Python's repr switches from fixed to scientific notation outside 1e-4 <= |x| < 1e16.
constexpr int FIXED_EXPONENT_MIN = -4;
constexpr int FIXED_EXPONENT_END = 16;

template <class Real>
void append_real(std::string& out, Real value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in the form [-]d[.ddd]e±XX, which is already Python's layout
    // of scientific notation.
    char text[64];
    const char* const end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    const char* e = end - 3;  // the exponent has two digits or more
    while (*e != 'e') --e;
    // The exponent digits follow the sign: "1.2345e+02" gives 2 and "1.5e-05" gives -5.
    int exponent = 0;
    for (const char* d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
    if (e[1] == '-') exponent = -exponent;
    // Exponents outside -4..15 keep the scientific text as it stands, so 1.5e-05 and "1e+16" are
    // written unchanged.
    if (exponent < FIXED_EXPONENT_MIN || exponent >= FIXED_EXPONENT_END) {
        out.append(text, static_cast<std::size_t>(end - text));
        return;
    }
    // Fixed notation from the same digits: the first, then those after the point.
    const char* first = text;
    if (*first == '-') ++first;
    char digits[24];
    std::size_t count = 0;
    digits[count++] = *first;
    // For "1.2345e+02" the digits are 12345 (count 5). A lone digit such as "1e-04" has no point,
    // so this loop does not run.
    for (const char* d = first + 2; d < e; ++d) digits[count++] = *d;  // past "d."
    char fixed[48];
    std::size_t length = 0;
    if (first != text) fixed[length++] = '-';
    // An exponent of -k writes "0.", then k-1 zeros, then the digits, so 1e-04 becomes 0.0001.
    if (exponent < 0) {
        fixed[length++] = '0';
        fixed[length++] = '.';
        for (int zeros = -exponent - 1; zeros > 0; --zeros) fixed[length++] = '0';
        for (std::size_t i = 0; i < count; ++i) fixed[length++] = digits[i];
    } else {
        // An exponent of n needs n+1 integer digits, padded with zeros when the digits run out. So
        // 1.2345e+02 gives 123.45, 1e+00 gives 1.0 and 1.5e+03 gives 1500.0.
        const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        for (std::size_t i = 0; i < integer_digits; ++i) {
            fixed[length++] = i < count ? digits[i] : '0';
        }
        fixed[length++] = '.';
        if (count <= integer_digits) fixed[length++] = '0';
        for (std::size_t i = integer_digits; i < count; ++i) fixed[length++] = digits[i];
    }
    out.append(fixed, length);
}

}  // namespace

void Writer::begin_value() {
    if (after_value_) out_ += ',';
    after_value_ = true;
}

void Writer::begin_object() {
    begin_value();
    out_ += '{';
    after_value_ = false;
}

void Writer::end_object() {
    out_ += '}';
    after_value_ = true;
}

void Writer::begin_array() {
    begin_value();
    out_ += '[';
    after_value_ = false;
}

void Writer::end_array() {
    out_ += ']';
    after_value_ = true;
}

void Writer::key(std::string_view name) {
    string(name);
    out_ += ':';
    // string() has already put a comma before the key when a member precedes it. Clearing the flag
    // keeps a comma from coming after the colon.
    after_value_ = false;
}

void Writer::string(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    begin_value();
    out_ += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out_ += "\\u00";
                    out_ += HEX[c >> 4];
                    out_ += HEX[c & 0xF];
                } else {
                    out_ += c;
                }
        }
    }
    out_ += '"';
}

void Writer::boolean(bool value) {
    begin_value();
    out_ += value ? "true" : "false";
}

void Writer::null() {
    begin_value();
    out_ += "null";
}

void Writer::u64(std::uint64_t value) {
    begin_value();
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::i64(std::int64_t value) {
    begin_value();
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::f32(float value) {
    begin_value();
    append_real(out_, value);
}

void Writer::f64(double value) {
    begin_value();
    append_real(out_, value);
}

void Writer::raw(std::string_view json) {
    begin_value();
    out_ += json;
}

std::string Writer::take() {
    // A moved-from string is valid but unspecified, so it is cleared. The flag is reset so that
    // the next value starts without a comma.
    std::string text = std::move(out_);
    out_.clear();
    after_value_ = false;
    return text;
}

}  // namespace vorn::json
