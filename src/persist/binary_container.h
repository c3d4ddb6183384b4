// The binary container of a SerializedIndex (the ".vorn" file format): "VORN", a version and a
// payload. Version 1 is written and read; version 2 comes from the service and is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/bytes.h"
#include "core/result.h"
#include "persist/serialized_index.h"

namespace vorn::persist {

/// Why a container could not be written or read.
class BinaryError {
  public:
    /// Writing: the JSON is longer than the header's 32-bit length field can say.
    struct TooLarge {
        std::size_t json_bytes;
    };
    struct TooShort {};
    struct InvalidMagic {};
    struct UnsupportedVersion {
        std::uint32_t version;
    };
    struct Truncated {};
    struct InvalidJson {
        std::string text;  // the JSON reader's message
    };
    using Variant =
        std::variant<TooLarge, TooShort, InvalidMagic, UnsupportedVersion, Truncated, InvalidJson>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    BinaryError(V&& variant) : variant_(std::forward<V>(variant)) {}

    const Variant& variant() const { return variant_; }

    /// "binary data too short for header", "unsupported version: 3", ...
    std::string message() const;

  private:
    Variant variant_;
};

/// Scrambles (or unscrambles: it is its own inverse) bytes the way containers store JSON: byte i
/// is XORed with (i mod 255) and the format's mask.
Bytes xor_transform(std::span<const std::uint8_t> bytes);

/// The version 1 container of a record: exactly 12 bytes of header and the scrambled JSON. Fails
/// only when the JSON is longer than the header's 32-bit length field can say.
Result<Bytes, BinaryError> serialize_to_binary(const SerializedIndex& record);

/// Reads a version 1 or version 2 container; bytes after the container are ignored.
Result<SerializedIndex, BinaryError> deserialize_from_binary(std::span<const std::uint8_t> bytes);

}  // namespace vorn::persist
