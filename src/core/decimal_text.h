// Decimal number texts: their grammar, and which way a number beyond the range of double lies.
#pragma once

#include <optional>
#include <string_view>

namespace vorn {

/// A decimal number text taken apart: `digits[.digits][(e|E)[+|-]digits]`, without a sign.
struct DecimalText {
    /// The digits before the point; may be empty.
    std::string_view integer;
    /// The digits after the point when there is one; may be empty.
    std::optional<std::string_view> fraction;
    /// The exponent's sign (if any) and digits when there is an exponent.
    std::optional<std::string_view> exponent;
};

/// The parts of `text` when the whole of it is a decimal with at least one digit before any
/// exponent, and at least one digit in the exponent; none otherwise.
std::optional<DecimalText> scan_decimal(std::string_view text);

/// Whether a nonzero number that reads beyond the range of double is huge rather than tiny: its
/// first significant digit stands at or above the units' place, the exponent counted in.
bool is_huge(const DecimalText& number);

}  // namespace vorn
