// A second opinion on JSON text for the fuzz targets: simdjson's DOM parser validates a whole
// document, while the readers run On-Demand and check what it skips themselves.
#pragma once

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json_reader.h"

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

/// Reads `text` as a T: a refusal must carry a message, and invalid JSON must never be read.
/// Aborts, naming `target`, when either fails.
template <class T>
void check_reader(const char* target, std::string_view text) {
    const auto value = json::read<T>(text);
    if (!value && value.error().message.empty()) {
        std::fprintf(stderr, "%s: an error without a message\n", target);
        std::abort();
    }
    if (value && invalid_json(text)) {
        std::fprintf(stderr, "%s: invalid JSON was read\n", target);
        std::abort();
    }
}

}  // namespace vorn::fuzz
