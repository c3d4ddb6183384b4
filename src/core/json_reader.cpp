/*
 * Decodes JSON text into typed values through simdjson's on-demand parser, and turns every refusal
 * into a message that gives a line and column. read_document wraps the text as the one element of
 * an array held in a DocumentBuffer, runs simdjson's first pass, and hands that element to a root
 * decoder. When the first pass fails, its fault is located again by rescanning the raw text.
 * Cursor carries the document, the text and a nesting count: open_array and open_object add a
 * level, and each decoder that opens one calls leave() after its loop. The Decoder
 * specializations, record, variant and skip report faults through type_error and error_at, which
 * map a buffer pointer back to a text offset.
 */
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "core/decimal_text.h"
#include "core/json_decode.h"

namespace vorn::json {
namespace {

using simdjson::SUCCESS;
using simdjson::ondemand::json_type;

constexpr std::size_t SHOWN_TOKEN_MAX = 40;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// simdjson's raw token runs on to the next token, over any whitespace between them.
std::string_view token_of(Value& v) {
    std::string_view token = v.raw_json_token();
    while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
    return token;
}

// Pointer into the wrapped buffer where the value begins; Cursor::offset_of turns it into an
// offset in the text.
const char* start_of(Value& v) { return v.raw_json_token().data(); }

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) text += part;
    return text;
}

std::string shown(std::string_view token) {
    // A token longer than SHOWN_TOKEN_MAX keeps its first 40 bytes and gains "..."; a shorter one
    // is quoted whole.
    if (token.size() <= SHOWN_TOKEN_MAX) return std::string(token);
    return concat({token.substr(0, SHOWN_TOKEN_MAX), "..."});
}

// The JSON grammar of numbers; simdjson does not check what it skips, and some of its refusals
// (1e400) are numbers all the same.
bool is_json_number(std::string_view s) {
    // One leading minus is allowed, and scan_decimal reads the rest. For example "-0" and "0.5"
    // pass, while "01", ".5" and "1." fail.
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    const std::optional<DecimalText> number = scan_decimal(s);
    // Unlike other decimals: no point without digits on both sides, no leading zero.
    return number && !number->integer.empty() &&
           (!number->fraction || !number->fraction->empty()) &&
           (number->integer.size() == 1 || number->integer[0] != '0');
}

// Meant for a token that is_json_number has already accepted: "1e3" counts as floating point and
// "-12" as an integer.
bool is_integer_token(std::string_view s) { return s.find_first_of(".eE") == s.npos; }

// A valid JSON number simdjson refused: it is beyond the range of double.
double out_of_range_double(std::string_view token) {
    double value = 0;
    // from_chars succeeds for every value in double range. On result_out_of_range it leaves value
    // as it was, so the size and sign are read from the digits instead.
    if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc{}) {
        return value;
    }
    const bool negative = token[0] == '-';
    const std::optional<DecimalText> number = scan_decimal(token.substr(negative ? 1 : 0));
    // For example "-1e400" becomes negative infinity if is_huge accepts its digits; a number that
    // is_huge rejects becomes a zero carrying the token's sign.
    value = number && is_huge(*number) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

// The float nearest to the number `v`, given the double x nearest to it. Rounding through double
// is exact unless x lies exactly halfway between two floats, or among subnormal floats.
float nearest_float(double x, Value& v) {
    // A double keeps 52 fraction bits and a float 23, so a cast rounds away these low 29 bits. A 1
    // followed by zeros there puts x exactly on a float tie. Example: 1 + 2^-24 has low bits
    // 0x1000'0000 and lies midway between the floats 1 and 1 + 2^-23.
    const auto low_bits = std::bit_cast<std::uint64_t>(x) & 0x1FFF'FFFF;
    const bool halfway = low_bits == 0x1000'0000;
    // Zero, and any non-tie double at or above the smallest normal float, is cast in one rounding.
    // Ties and subnormal values go back to the decimal text.
    if (x == 0 || (!halfway && std::abs(x) >= std::numeric_limits<float>::min())) {
        return static_cast<float>(x);
    }
    const std::string_view token = token_of(v);
    float exact = 0;
    // from_chars into a float rounds the decimal once, directly. If it fails, the cast of x
    // stands.
    if (std::from_chars(token.data(), token.data() + token.size(), exact).ec == std::errc{}) {
        return exact;
    }
    return static_cast<float>(x);
}

// simdjson refused an escape inside the string starting at `quote`: find which one.
const char* bad_escape(const char* quote, const char* end) {
    // Reads four hex digits at p into code. It refuses when fewer than four bytes remain or when
    // any byte is not hex.
    auto hex4 = [end](const char* p, unsigned& code) {
        if (end - p < 4) return false;
        code = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = p[k];
            const int digit = is_digit(c)              ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0) return false;
            code = code * 16 + static_cast<unsigned>(digit);
        }
        return true;
    };
    // Walks to the closing quote or to `end`, checks each backslash, and returns the position of
    // the first bad one.
    for (const char* p = quote + 1; p < end && *p != '"'; ++p) {
        if (*p != '\\') continue;
        const char* escape = p++;
        if (p >= end) return escape;
        // The single-character escapes need no further check.
        if (std::string_view("\"\\/bfnrt").find(*p) != std::string_view::npos) continue;
        unsigned code = 0;
        if (*p != 'u' || !hex4(p + 1, code)) return escape;
        p += 4;
        // A low surrogate with no high surrogate before it is refused.
        if (code >= 0xDC00 && code <= 0xDFFF) return escape;
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (end - p < 7 || p[1] != '\\' || p[2] != 'u' || !hex4(p + 3, low) || low < 0xDC00 ||
                low > 0xDFFF) {
                return escape;
            }
            p += 6;
        }
    }
    // When no bad escape is found, the opening quote is blamed.
    return quote;
}

std::string unexpected_text(std::string_view text, std::size_t offset) {
    // An offset at or past the text's end, such as the position of the wrapping bracket, reads as
    // end of input.
    if (offset >= text.size()) return "invalid JSON: unexpected end of input";
    const auto c = static_cast<unsigned char>(text[offset]);
    // Printable ASCII is quoted. Any other byte is shown as two lowercase hex digits, so 0xC3
    // gives "unexpected byte 0xc3".
    if (c >= 0x20 && c < 0x7F)
        return concat({"invalid JSON: unexpected character `", text.substr(offset, 1), "`"});
    char hex[3];
    std::to_chars(hex, hex + 2, c >> 4, 16);
    std::to_chars(hex + 1, hex + 2, c & 0xF, 16);
    return concat({"invalid JSON: unexpected byte 0x", std::string_view(hex, 2)});
}

std::string with_position(std::string_view message, std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Columns count characters, as an editor shows them, not UTF-8 bytes.
            ++column;
        }
    }
    return concat({message, " at line ", std::to_string(line), " column ", std::to_string(column)});
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Shortest code point for each sequence length, to refuse overlong forms.
        static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
        // Lead bytes 0xC0–0xDF start two bytes, 0xE0–0xEF three, and 0xF0 and up four. A byte in
        // 0x80–0xBF gets length 0, because a continuation byte cannot lead.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        // The lead's offset is returned for a stray continuation byte, for 0xF8 and above, and for
        // a sequence that runs past the end.
        if (length == 0 || lead >= 0xF8 || i + length > text.size()) return i;
        // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for
        // four.
        std::uint32_t code = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return i;
            code = code << 6 | (next & 0x3F);
        }
        // These are all refused at the lead byte: overlong forms (C0 80 decodes to 0, below 0x80),
        // code points past 0x10FFFF, and UTF-16 surrogates.
        if (code < SMALLEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return i;
        i += length;
    }
    return std::nullopt;
}

// The first control character inside a string, or the opening quote of an unterminated string.
// As in simdjson's first pass, a backslash escapes the next character even outside strings.
std::optional<std::size_t> string_fault(std::string_view text, bool control) {
    bool inside = false;
    std::size_t opening = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The escaped byte is consumed before the quote test, so \" never toggles `inside`. A
        // backslash that is the last byte escapes nothing.
        const bool escaped = text[i] == '\\' && i + 1 < text.size();
        if (escaped) ++i;
        // In control mode the first control byte inside a string is returned, even an escaped one,
        // and an unterminated string gives nullopt.
        if (control && inside && static_cast<unsigned char>(text[i]) < 0x20) return i;
        if (!escaped && text[i] == '"') {
            if (!inside) opening = i;
            inside = !inside;
        }
    }
    // Only the unterminated-string mode reports anything here: the opening quote still open at the
    // end.
    if (inside && !control) return opening;
    return std::nullopt;
}

// simdjson's first pass names a fault but not its place; find the place again.
ReadError first_pass_error(std::string_view text, simdjson::error_code code) {
    std::string what;
    std::optional<std::size_t> offset;
    // Only these three first-pass faults are located again. Any other code keeps simdjson's
    // message, with no position.
    switch (code) {
        case simdjson::UTF8_ERROR:
            what = "invalid JSON: invalid UTF-8";
            offset = first_invalid_utf8(text);
            break;
        case simdjson::UNESCAPED_CHARS:
            what = "invalid JSON: control character in a string";
            offset = string_fault(text, true);
            break;
        case simdjson::UNCLOSED_STRING:
            what = "invalid JSON: unterminated string";
            offset = string_fault(text, false);
            break;
        default:
            return ReadError{concat({"cannot read JSON: ", simdjson::error_message(code)})};
    }
    // If the rescan finds no place, the message is sent without a position.
    if (!offset) return ReadError{what};
    return ReadError{with_position(what, text, *offset)};
}

// Where the first value of `text` ends, scanning text already known to be valid up to there;
// nullopt when the value is cut short.
std::optional<std::size_t> end_of_value(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t depth = 0;
    bool inside = false;
    // A string that closes at depth 0 ends the value. Brackets count nesting, and a closer that
    // brings depth back to 0, or appears at depth 0, ends it. A scalar at depth 0 ends at
    // whitespace, a comma or a colon.
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (inside) {
            // A backslash skips the byte after it, so an escaped quote never closes the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inside = false;
            if (!inside && depth == 0) return i + 1;
        } else if (c == '"') {
            inside = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0 || --depth == 0) return i + 1;
        } else if (depth == 0 && (is_space(c) || c == ',' || c == ':')) {
            return i;
        }
    }
    // If the text ends while a scalar is still running, the value ends there. An open string or
    // bracket means the value is cut short.
    if (depth == 0 && !inside) return text.size();
    return std::nullopt;
}

ReadError after_value_error(std::string_view text) {
    const std::optional<std::size_t> end = end_of_value(text);
    // A cut-short value, such as "[1, 2", is reported as an unexpected end of input at the text's
    // end.
    if (!end)
        return ReadError{with_position(unexpected_text(text, text.size()), text, text.size())};
    std::size_t i = *end;
    while (i < text.size() && is_space(text[i])) ++i;
    return ReadError{with_position("trailing characters", text, i)};
}

template <class Int>
Status decode_integer(Cursor& c, Value& v, Int& out, std::string_view name) {
    if constexpr (std::is_unsigned_v<Int>) {
        std::uint64_t x = 0;
        // Fast path: simdjson parses the number and the range of Int is checked here. So
        // 4294967296 read as u32 parses but falls through to the slow path.
        if (v.get_uint64().get(x) == SUCCESS && x <= std::numeric_limits<Int>::max()) {
            out = static_cast<Int>(x);
            return {};
        }
    } else {
        std::int64_t x = 0;
        if (v.get_int64().get(x) == SUCCESS && x >= std::numeric_limits<Int>::min() &&
            x <= std::numeric_limits<Int>::max()) {
            out = static_cast<Int>(x);
            return {};
        }
    }
    json_type type{};
    std::string_view token;
    // A non-number, a malformed number or a non-integer token goes to type_error, which names what
    // it found, for example floating point `1.5`.
    if (v.type().get(type) != SUCCESS || type != json_type::number ||
        !is_json_number(token = token_of(v)) || !is_integer_token(token)) {
        return Unexpected{c.type_error(v, name)};
    }
    // "-0" is taken as 0 for any Int, even when the fast path refused it.
    if (token == "-0") {
        out = 0;
        return {};
    }
    // A valid integer outside Int's range ends here, for example "invalid value: integer
    // `4294967296`, expected u32".
    return Unexpected{c.error_at(
        start_of(v), concat({"invalid value: integer `", shown(token), "`, expected ", name}))};
}

template <class Real>
Status decode_real(Cursor& c, Value& v, Real& out, std::string_view name) {
    double x = 0;
    if (v.get_double().get(x) == SUCCESS) {
        // For float, simdjson's nearest double is refined by nearest_float rather than cast.
        if constexpr (std::is_same_v<Real, float>) {
            out = nearest_float(x, v);
        } else {
            out = x;
        }
        return {};
    }
    json_type type{};
    std::string_view token;
    // Reached when get_double refused the value. A wrong type or malformed number goes to
    // type_error, and a valid number is beyond double range and saturates through
    // out_of_range_double.
    if (v.type().get(type) != SUCCESS || type != json_type::number ||
        !is_json_number(token = token_of(v))) {
        return Unexpected{c.type_error(v, name)};
    }
    out = static_cast<Real>(out_of_range_double(token));
    return {};
}

}  // namespace

Cursor::Cursor(simdjson::ondemand::document& doc, std::string_view text, const char* text_in_buffer,
               std::size_t max_depth)
    : doc_(doc), text_(text), text_in_buffer_(text_in_buffer), max_depth_(max_depth) {}

std::size_t Cursor::offset_of(const char* where) const {
    // Outside the text lie only the brackets of the array that holds it.
    if (where < text_in_buffer_) return 0;
    // Pointers past the text, such as the wrapping ']' or the padding, are clamped to the text's
    // end.
    return std::min(static_cast<std::size_t>(where - text_in_buffer_), text_.size());
}

ReadError Cursor::error_at(const char* where, std::string_view message) const {
    return ReadError{with_position(message, text_, offset_of(where))};
}

ReadError Cursor::broken() {
    const char* at = nullptr;
    // No current token: the input ended where more was due.
    if (doc_.current_location().get(at) != SUCCESS) at = text_in_buffer_ + text_.size();
    return error_at(at, unexpected_text(text_, offset_of(at)));
}

// The closing bracket just consumed: the token before the current one.
const char* Cursor::last_consumed() {
    const char* next = nullptr;
    // current_location is the next unread token. With nothing left to read, the search starts from
    // the text's end, and stepping back over whitespace and one byte reaches the bracket.
    if (doc_.current_location().get(next) != SUCCESS) next = text_in_buffer_ + text_.size();
    while (next > text_in_buffer_ && is_space(next[-1])) --next;
    return next - 1;
}

ReadError Cursor::type_error(Value& v, std::string_view expected) {
    // type() judges a value by its first byte, so a token it classifies can still be malformed.
    // Each case below checks the token before naming its kind, so `tru` is reported as an invalid
    // literal.
    const char* at = start_of(v);
    json_type type{};
    // A first byte that starts no JSON value is reported as an unexpected character.
    if (v.type().get(type) != SUCCESS) return error_at(at, unexpected_text(text_, offset_of(at)));
    const std::string_view token = token_of(v);
    std::string what;
    switch (type) {
        case json_type::number:
            if (!is_json_number(token))
                return error_at(at, concat({"invalid JSON: invalid number `", shown(token), "`"}));
            what = concat(
                {is_integer_token(token) ? "integer `" : "floating point `", shown(token), "`"});
            break;
        case json_type::string: {
            std::string_view unused;
            // A string whose unescaping fails is blamed at its bad escape, not at its opening
            // quote.
            if (v.get_string().get(unused) != SUCCESS) {
                return error_at(bad_escape(at, token.data() + token.size()),
                                "invalid JSON: invalid escape in a string");
            }
            what = concat({"string ", shown(token)});
            break;
        }
        case json_type::boolean:
            if (token != "true" && token != "false")
                return error_at(at, concat({"invalid JSON: invalid literal `", shown(token), "`"}));
            what = concat({"boolean `", token, "`"});
            break;
        case json_type::null:
            if (token != "null")
                return error_at(at, concat({"invalid JSON: invalid literal `", shown(token), "`"}));
            what = "null";
            break;
        case json_type::array:
            what = "array";
            break;
        case json_type::object:
            what = "object";
            break;
    }
    // For example a string given where u32 was expected reads `invalid type: string "x", expected
    // u32`.
    return error_at(at, concat({"invalid type: ", what, ", expected ", expected}));
}

Status Cursor::descend(Value& v) {
    // depth_ counts the open arrays and objects against the parser's own max_depth. The refusal is
    // placed at the bracket that goes one level too deep.
    if (++depth_ > max_depth_) {
        return Unexpected{error_at(
            start_of(v), concat({"nesting deeper than ", std::to_string(max_depth_), " levels"}))};
    }
    return {};
}

Status Cursor::open_array(Value& v, simdjson::ondemand::array& out, std::string_view expected) {
    // A wrong type is reported before the level is counted.
    if (v.get_array().get(out) != SUCCESS) return Unexpected{type_error(v, expected)};
    return descend(v);
}

Status Cursor::open_object(Value& v, simdjson::ondemand::object& out, std::string_view expected) {
    if (v.get_object().get(out) != SUCCESS) return Unexpected{type_error(v, expected)};
    return descend(v);
}

Status Cursor::element(simdjson::simdjson_result<Value>& item, Value& out) {
    // A failed element means malformed input at the current position, which broken() reports.
    if (std::move(item).get(out) != SUCCESS) return Unexpected{broken()};
    return {};
}

Status Cursor::member(simdjson::simdjson_result<simdjson::ondemand::field>& item,
                      std::string_view& key, const char*& key_at, Value& out) {
    simdjson::ondemand::field field;
    if (std::move(item).get(field) != SUCCESS) return Unexpected{broken()};
    // raw() points just past the key's opening quote, so key_at is the quote itself, and errors
    // about the key are placed there.
    key_at = reinterpret_cast<const char*>(field.key().raw()) - 1;
    if (field.unescaped_key().get(key) != SUCCESS) {
        const char* end = key_at + 1;
        while (*end != '"') end += *end == '\\' ? 2 : 1;
        return Unexpected{
            error_at(bad_escape(key_at, end), "invalid JSON: invalid escape in a string")};
    }
    out = field.value();
    return {};
}

Result<bool, ReadError> Cursor::null(Value& v) {
    json_type type{};
    if (v.type().get(type) != SUCCESS) return Unexpected{type_error(v, "a value")};
    // false leaves the value for the caller to decode as something else. true means it is a
    // literal null.
    if (type != json_type::null) return false;
    // A token typed as null but not spelled null, such as `nul`, is refused here.
    if (token_of(v) != "null") return Unexpected{type_error(v, "null")};
    return true;
}

Status Cursor::skip(Value& v) {
    json_type type{};
    if (v.type().get(type) != SUCCESS) return Unexpected{type_error(v, "a value")};
    // Skipped values are still checked in full, down to strings, numbers and literals, and their
    // nesting counts toward the depth limit.
    switch (type) {
        case json_type::array: {
            simdjson::ondemand::array array;
            if (Status s = open_array(v, array, "an array"); !s) return s;
            for (auto item : array) {
                Value element;
                if (Status s = this->element(item, element); !s) return s;
                if (Status s = skip(element); !s) return s;
            }
            leave();
            return {};
        }
        case json_type::object: {
            simdjson::ondemand::object object;
            if (Status s = open_object(v, object, "an object"); !s) return s;
            for (auto item : object) {
                std::string_view key;
                const char* key_at = nullptr;
                Value value;
                if (Status s = member(item, key, key_at, value); !s) return s;
                if (Status s = skip(value); !s) return s;
            }
            leave();
            return {};
        }
        case json_type::string: {
            std::string_view unused;
            // The string is unescaped only to find bad escapes; the text is discarded.
            if (v.get_string().get(unused) != SUCCESS) return Unexpected{type_error(v, "a string")};
            return {};
        }
        case json_type::number:
            if (!is_json_number(token_of(v))) return Unexpected{type_error(v, "a number")};
            return {};
        case json_type::boolean:
        case json_type::null: {
            const std::string_view token = token_of(v);
            if (token != "true" && token != "false" && token != "null") {
                return Unexpected{type_error(v, "a literal")};
            }
            return {};
        }
    }
    return {};
}

Status Cursor::record(Value& v, const RecordShape& shape, void* out) {
    json_type type{};
    const std::string expected = concat({"an object for ", shape.name});
    if (v.type().get(type) != SUCCESS) return Unexpected{type_error(v, expected)};
    // A record comes either as an object keyed by shape.keys or as an array holding its fields in
    // key order. shape.decoders[i] writes field i into `out`.
    const std::size_t count = shape.keys.size();
    if (type == json_type::array) {
        simdjson::ondemand::array array;
        if (Status s = open_array(v, array, expected); !s) return s;
        std::size_t length = 0;
        for (auto item : array) {
            Value element;
            if (Status s = this->element(item, element); !s) return s;
            // Elements past the field count are still checked by skip and counted, so the message
            // gives the true length. A 3-key shape given [1, 2, 3, 4] gets "invalid length 4,
            // expected 3 elements" at its closing bracket.
            Status s = length < count ? shape.decoders[length](*this, element, out) : skip(element);
            if (!s) return s;
            ++length;
        }
        leave();
        if (length != count) {
            return Unexpected{error_at(
                last_consumed(), concat({"invalid length ", std::to_string(length), ", expected ",
                                         std::to_string(count), " elements"}))};
        }
        return {};
    }
    simdjson::ondemand::object object;
    if (Status s = open_object(v, object, expected); !s) return s;
    // Holds one bit per key index, bit i for shape.keys[i], which limits a shape to indices 0 to
    // 63.
    std::uint64_t seen = 0;
    for (auto item : object) {
        std::string_view key;
        const char* key_at = nullptr;
        Value value;
        if (Status s = member(item, key, key_at, value); !s) return s;
        // Keys are matched by linear search. An unknown key's value is checked and skipped.
        const auto found = std::find(shape.keys.begin(), shape.keys.end(), key);
        if (found == shape.keys.end()) {
            if (Status s = skip(value); !s) return s;
            continue;
        }
        const auto index = static_cast<std::size_t>(found - shape.keys.begin());
        const std::uint64_t bit = std::uint64_t{1} << index;
        // A repeated key is refused at its opening quote, after the first value has already been
        // decoded into out.
        if (seen & bit) {
            return Unexpected{error_at(key_at, concat({"duplicate field `", key, "`"}))};
        }
        seen |= bit;
        if (Status s = shape.decoders[index](*this, value, out); !s) return s;
    }
    leave();
    // Required fields are checked only after the closing brace, and the error points at that
    // brace.
    for (std::size_t i = 0; i < count; ++i) {
        if (shape.required[i] && !(seen & (std::uint64_t{1} << i))) {
            return Unexpected{
                error_at(last_consumed(), concat({"missing field `", shape.keys[i], "`"}))};
        }
    }
    return {};
}

Status Cursor::variant(Value& v, std::span<const std::string_view> names, std::size_t& index) {
    std::string expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) expected += ", ";
        // For names a and b this gives "one of `a`, `b`", used in both messages below.
        expected += concat({"`", names[i], "`"});
    }
    std::string_view name;
    if (v.get_string().get(name) != SUCCESS) return Unexpected{type_error(v, expected)};
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
        return Unexpected{
            error_at(start_of(v), concat({"unknown variant `", name, "`, expected ", expected}))};
    }
    // index is set only on success.
    index = static_cast<std::size_t>(found - names.begin());
    return {};
}

Status Decoder<std::string>::decode(Cursor& c, Value& v, std::string& out) {
    std::string_view text;
    if (v.get_string().get(text) != SUCCESS) return Unexpected{c.type_error(v, "a string")};
    // out gets its own copy of the unescaped text.
    out.assign(text);
    return {};
}

Status Decoder<bool>::decode(Cursor& c, Value& v, bool& out) {
    if (v.get_bool().get(out) != SUCCESS) return Unexpected{c.type_error(v, "a boolean")};
    return {};
}

Status Decoder<std::uint32_t>::decode(Cursor& c, Value& v, std::uint32_t& out) {
    return decode_integer(c, v, out, "u32");
}

Status Decoder<std::uint64_t>::decode(Cursor& c, Value& v, std::uint64_t& out) {
    return decode_integer(c, v, out, "u64");
}

Status Decoder<std::int64_t>::decode(Cursor& c, Value& v, std::int64_t& out) {
    return decode_integer(c, v, out, "i64");
}

Status Decoder<float>::decode(Cursor& c, Value& v, float& out) {
    return decode_real(c, v, out, "f32");
}

Status Decoder<double>::decode(Cursor& c, Value& v, double& out) {
    return decode_real(c, v, out, "f64");
}

Status Decoder<Metadata>::decode(Cursor& c, Value& v, Metadata& out) {
    simdjson::ondemand::object object;
    if (Status s = c.open_object(v, object, "an object of strings"); !s) return s;
    // out is cleared first, so on error it holds the pairs read so far.
    out.clear();
    for (auto item : object) {
        std::string_view key;
        const char* key_at = nullptr;
        Value value;
        if (Status s = c.member(item, key, key_at, value); !s) return s;
        std::string_view text;
        if (value.get_string().get(text) != SUCCESS) {
            return Unexpected{c.type_error(value, "a string")};
        }
        // try_emplace keeps the first value of a repeated key, and the repeat is refused at its
        // opening quote.
        if (!out.try_emplace(std::string(key), text).second) {
            return Unexpected{c.error_at(key_at, concat({"duplicate key `", key, "`"}))};
        }
    }
    c.leave();
    return {};
}

namespace {

// Reads an array of numbers into the cursor's reused storage, so that the caller allocates its
// copy once, at its exact size.
Result<const std::vector<float>*, ReadError> read_floats(Cursor& c, Value& v) {
    simdjson::ondemand::array array;
    if (Status s = c.open_array(v, array, "an array of numbers"); !s) {
        return Unexpected{std::move(s).error()};
    }
    // scratch belongs to the cursor and the next read_floats overwrites it. The returned pointer
    // is good only until then, and both callers copy from it straight away.
    std::vector<float>& scratch = c.float_scratch();
    scratch.clear();
    for (auto item : array) {
        Value element;
        if (std::move(item).get(element) != SUCCESS) return Unexpected{c.broken()};
        double x = 0;
        if (element.get_double().get(x) == SUCCESS) {
            scratch.push_back(nearest_float(x, element));
            continue;
        }
        float slow = 0;
        // Fallback for numbers beyond double range and for non-numbers, which decode_real turns
        // into a type error naming f32.
        if (Status s = decode_real(c, element, slow, "f32"); !s) {
            return Unexpected{std::move(s).error()};
        }
        scratch.push_back(slow);
    }
    c.leave();
    return &scratch;
}

}  // namespace

Status Decoder<Vector>::decode(Cursor& c, Value& v, Vector& out) {
    auto floats = read_floats(c, v);
    if (!floats) return Unexpected{std::move(floats).error()};
    out.assign((*floats)->begin(), (*floats)->end());
    return {};
}

Status Decoder<VectorBatch>::decode(Cursor& c, Value& v, VectorBatch& out) {
    simdjson::ondemand::array array;
    if (Status s = c.open_array(v, array, "an array of arrays of numbers"); !s) return s;
    // out is reset before reading, so on error it holds the rows read so far.
    out = VectorBatch();
    for (auto item : array) {
        Value element;
        if (Status s = c.element(item, element); !s) return s;
        auto floats = read_floats(c, element);
        if (!floats) return Unexpected{std::move(floats).error()};
        const std::vector<float>& row = **floats;
        // Each row is copied to the position that append_rows(1, row.size()) returns.
        std::copy(row.begin(), row.end(), out.append_rows(1, row.size()));
    }
    c.leave();
    return {};
}

DocumentBuffer::DocumentBuffer(std::size_t size)
    : storage_(1 + size + 1 + simdjson::SIMDJSON_PADDING, '\0'), size_(size) {
    // simdjson gives a scalar document no Value, and checks a root array or object only for its
    // last character. As the one element of an array, every document is a Value, and whatever
    // follows it shows up as more elements.
    storage_[0] = '[';
    // The layout is '[', `size` zero bytes for the caller to fill through text(), ']', then zero
    // padding.
    storage_[1 + size] = ']';
}

DocumentBuffer::DocumentBuffer(std::string_view text) : size_(text.size()) {
    // Built in one pass: documents from the network can be hundreds of megabytes.
    storage_.reserve(1 + text.size() + 1 + simdjson::SIMDJSON_PADDING);
    storage_ += '[';
    storage_ += text;
    storage_ += ']';
    storage_.append(simdjson::SIMDJSON_PADDING, '\0');
}

Status detail::read_document(DocumentBuffer& document, RootDecoder decode, void* out) {
    const std::string_view text = document.view();
    // Input that is empty or all whitespace is refused here, because once wrapped it would read as
    // an empty array.
    if (text.find_first_not_of(" \t\n\r") == std::string_view::npos) {
        return Unexpected{ReadError{"invalid JSON: empty document"}};
    }
    std::string& buffer = document.storage();
    // The parser is given the text plus its two brackets, and buffer.size() tells it how much
    // padding it may read past them.
    const std::size_t length = text.size() + 2;
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (const auto code = parser.iterate(buffer.data(), length, buffer.size()).get(doc)) {
        // A failure in the first pass, whether bad UTF-8, a control character, an unterminated
        // string or another fault, is located by rescanning the text.
        return Unexpected{first_pass_error(text, code)};
    }
    // text_in_buffer is buffer.data() + 1, just past the '[', so error_at can subtract it to get a
    // text offset.
    Cursor cursor(doc, text, buffer.data() + 1, parser.max_depth());
    simdjson::ondemand::array wrapper;
    if (doc.get_array().get(wrapper) != SUCCESS) return Unexpected{cursor.broken()};
    bool empty = true;
    for (auto item : wrapper) {
        // A second element, or a fault after the first, is refused below as text after the value.
        if (!empty) break;
        empty = false;
        Value value;
        if (Status s = cursor.element(item, value); !s) return s;
        if (Status s = decode(cursor, value, out); !s) return s;
    }
    if (empty) {
        // The text closed the array that holds it: `]` is its first character.
        const std::size_t at = text.find_first_not_of(" \t\n\r");
        return Unexpected{ReadError{with_position(unexpected_text(text, at), text, at)}};
    }
    const char* rest = nullptr;
    // OUT_OF_BOUNDS means the iterator ran past the wrapper's closing bracket. Any other answer
    // means text remains after the value, and after_value_error rescans to say where.
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
        return Unexpected{after_value_error(text)};
    }
    return {};
}

}  // namespace vorn::json
