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
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    const std::size_t exponent_digits = e + 2;
    int exponent = 0;
    std::from_chars(text.data() + exponent_digits, text.data() + text.size(), exponent);
    if (text[e + 1] == '-') exponent = -exponent;
    if (exponent < FIXED_EXPONENT_MIN || exponent >= FIXED_EXPONENT_END) {
        out += text;
        return;
    }
    std::string_view mantissa = text.substr(0, e);
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits(mantissa.substr(0, 1));
    if (mantissa.size() > 2) digits += mantissa.substr(2);
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, integer_digits);
        out += '.';
        out.append(digits, integer_digits);
    }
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
    std::string text = std::move(out_);
    out_.clear();
    after_value_ = false;
    return text;
}

}  // namespace vorn::json
