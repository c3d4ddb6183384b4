/*
 * Checks that a text is an unsigned decimal number and splits it into integer, fraction and
 * exponent views of that same text; for numbers beyond the range of double, it tells huge from
 * tiny by where the first significant digit lands.
 */
#include "core/decimal_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorn {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of `text`, removed from it.
std::string_view take_digits(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    const std::string_view digits = text.substr(0, n);
    text.remove_prefix(n);
    return digits;
}

}  // namespace

std::optional<DecimalText> scan_decimal(std::string_view text) {
    DecimalText number;
    number.integer = take_digits(text);
    if (!text.empty() && text[0] == '.') {
        text.remove_prefix(1);
        number.fraction = take_digits(text);
    }
    // There must be at least one digit before any exponent: "" and "." fail, while ".5" and "5."
    // pass.
    if (number.integer.empty() && (!number.fraction || number.fraction->empty())) {
        return std::nullopt;
    }
    if (!text.empty() && (text[0] == 'e' || text[0] == 'E')) {
        text.remove_prefix(1);
        const std::string_view exponent = text;
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
        if (take_digits(text).empty()) return std::nullopt;
        // The exponent view runs from just after the e to where its digits stop, sign included:
        // "2e-7" gives "-7".
        number.exponent = exponent.substr(0, exponent.size() - text.size());
    }
    // Trailing text, as in "1.5x" or "1.2.3", makes the whole text fail.
    if (!text.empty()) return std::nullopt;
    return number;
}

bool is_huge(const DecimalText& number) {
    // Past this, an exponent is beyond any double's range either way; the cap keeps the sums
    // below overflow.
    constexpr std::int64_t CAP = 1'000'000'000'000'000;
    // The power of ten of the first significant digit, without the exponent part.
    std::int64_t power = 0;
    const std::size_t first = number.integer.find_first_not_of('0');
    if (first != std::string_view::npos) {
        power = static_cast<std::int64_t>(number.integer.size() - first) - 1;
    } else {
        const std::string_view fraction = number.fraction.value_or(std::string_view());
        const std::size_t significant = fraction.find_first_not_of('0');
        if (significant == std::string_view::npos) return false;  // zero
        // For "0.0012" the fraction is "0012" and its first nonzero digit is at index 2, so power
        // is -3, the thousandths' place.
        power = -static_cast<std::int64_t>(significant) - 1;
    }
    if (number.exponent) {
        std::string_view digits = *number.exponent;
        const bool negative = digits[0] == '-';
        if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
        std::int64_t exponent = 0;
        // Clamping at CAP keeps exponent * 10 within int64. For "0.00123e5" the power is -3 + 5 =
        // 2, so the number is huge.
        for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), CAP);
        power += negative ? -exponent : exponent;
    }
    return power >= 0;
}

}  // namespace vorn
