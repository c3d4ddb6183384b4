// Reading JSON documents into typed values, with errors that say what was wrong and where.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vorn::json {

/// Why a document was refused; the message names the fault and ends with its line and column.
struct ReadError {
    std::string message;
};

/// Decodes the whole of `text` into a T, refusing invalid JSON anywhere in it and anything after
/// the value. Defined in json_decode.h; each T is instantiated once in a .cpp (see record_json.h).
template <class T>
Result<T, ReadError> read(std::string_view text);

}  // namespace vorn::json
