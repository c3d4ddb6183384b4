// Reading JSON documents into typed values, with errors that say what was wrong and where.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vorn::json {

/// Why a document was refused; the message names the fault and, where it has a place in the
/// text, ends with its line and column.
struct ReadError {
    std::string message;
};

/// A document's text in storage laid out as the reader needs it, so that text made in place (for
/// example unscrambled) is read without another copy.
class DocumentBuffer {
  public:
    /// Room for `size` bytes of text, to be written at text().
    explicit DocumentBuffer(std::size_t size);
    /// A copy of `text`.
    explicit DocumentBuffer(std::string_view text);

    char* text() { return storage_.data() + 1; }
    std::string_view view() const { return {storage_.data() + 1, size_}; }
    /// The text inside the brackets of a one-element array, then the padding the parser reads.
    std::string& storage() { return storage_; }

  private:
    std::string storage_;
    std::size_t size_;
};

/// Decodes the whole of `text` into a T, refusing invalid JSON anywhere in it and anything after
/// the value. Defined in json_decode.h; each T is instantiated once in a .cpp (see record_json.h).
template <class T>
Result<T, ReadError> read(std::string_view text);

/// As read(text), for text already in a DocumentBuffer.
template <class T>
Result<T, ReadError> read(DocumentBuffer& document);

}  // namespace vorn::json
