// The number reading of the ordering operators, shared with the value index that serves them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::search {

/// The whole text as a double: an optional sign, then a decimal or inf, infinity or nan in any
/// case, without surrounding white space; none for anything else.
std::optional<double> parse_number(std::string_view text);

/// A key whose integer order is the IEEE 754 total order of the double.
std::int64_t number_order_key(double value);

}  // namespace vorn::search
