// Little-endian integers and floats at byte offsets, as the binary formats lay them out.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/bytes.h"

namespace vorn::persist {

static_assert(std::endian::native == std::endian::little,
              "the binary formats are little-endian and are copied as they are");

/// The four bytes that open every container and payload: "VORN".
inline constexpr std::uint8_t MAGIC[4] = {0x56, 0x4F, 0x52, 0x4E};

/// The unsigned 32-bit value at `offset` (the caller has checked that 4 bytes are there).
inline std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

/// True when `value` fits a 32-bit length or count field.
inline bool fits_u32(std::size_t value) { return value <= UINT32_MAX; }

inline void append_u32(Bytes& out, std::uint32_t value) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), raw, raw + sizeof value);
}

inline void append_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace vorn::persist
