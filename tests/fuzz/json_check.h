// A second opinion on JSON text for the fuzz targets: simdjson's DOM parser validates a whole
// document, while the readers run On-Demand and check what it skips themselves.
#pragma once

#include <simdjson.h>

#include <string_view>

namespace vorn::fuzz {

/// True when `text` is certainly not one valid JSON document. Numbers the DOM parser refuses are
/// left undecided: it also refuses valid numbers beyond the range of double (1e400), which the
/// readers accept; so is nesting too deep for it.
inline bool invalid_json(std::string_view text) {
    static simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    const simdjson::error_code error = parser.parse(padded).error();
    return error != simdjson::SUCCESS && error != simdjson::NUMBER_ERROR &&
           error != simdjson::DEPTH_ERROR;
}

}  // namespace vorn::fuzz
