/*
 * Writes and reads the container of a SerializedIndex, which is a magic, a 32-bit version and a
 * scrambled JSON payload. serialize_to_binary renders the record to JSON, adds the version 1
 * header and scrambles the text behind it. deserialize_from_binary checks the magic and dispatches
 * on the version to read_v1 or read_v2. Both unscramble their JSON with the same key stream before
 * parsing it. In version 2 the JSON holds only the metadata, and the embeddings follow it as raw
 * float rows that read_v2 copies into the record.
 */
#include "persist/binary_container.h"

#include <string_view>

#include "core/json_writer.h"
#include "persist/byte_layout.h"

namespace vorn::persist {
namespace {

// The format's one scrambling mask, shared with every other writer and reader of containers.
constexpr std::uint8_t XOR_MASK = 0x5A;
// The key stream repeats every 255 bytes, so byte i is XORed with key[i mod 255]. For example,
// byte 300 uses key[45], which is 45 XOR the mask.
constexpr std::uint8_t KEY_PERIOD = 255;

constexpr std::size_t VERSION_AT = 4;
constexpr std::size_t COMMON_HEADER = 8;  // magic and version
constexpr std::size_t V1_HEADER = 12;     // then the payload length
constexpr std::size_t V2_HEADER = 20;     // then a field, the dimension and the JSON length
// These are offsets inside the 20-byte version 2 header. read_v2 never reads the 32-bit field at
// offset 8.
constexpr std::size_t V2_DIMENSION_AT = 12;
constexpr std::size_t V2_JSON_LENGTH_AT = 16;

// Views the string's characters as bytes without copying, so the span is only valid while the
// string lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes the scrambled form of `bytes` to `to` (room for as many bytes).
void scramble(std::span<const std::uint8_t> bytes, std::uint8_t* to) {
    // A key stream of one period, applied period by period, keeps the inner loop simple enough to
    // vectorise.
    std::uint8_t key[KEY_PERIOD];
    for (std::size_t i = 0; i < KEY_PERIOD; ++i) {
        key[i] = static_cast<std::uint8_t>(i) ^ XOR_MASK;
    }
    // Each block of up to 255 bytes starts again at key[0]. For 600 bytes the blocks are 255, 255
    // and 90, and the min cuts the last one short.
    for (std::size_t at = 0; at < bytes.size(); at += KEY_PERIOD) {
        const std::size_t n = std::min<std::size_t>(KEY_PERIOD, bytes.size() - at);
        for (std::size_t i = 0; i < n; ++i) to[at + i] = bytes[at + i] ^ key[i];
    }
}

// The JSON text of `length` bytes at `offset`, unscrambled straight into the reader's buffer.
json::DocumentBuffer unscrambled_json(std::span<const std::uint8_t> bytes, std::size_t offset,
                                      std::size_t length) {
    // The payload is unscrambled straight into a buffer of its own size, so it is not copied
    // again. The caller must first check that offset plus length lies within bytes.
    json::DocumentBuffer json(length);
    scramble(bytes.subspan(offset, length), reinterpret_cast<std::uint8_t*>(json.text()));
    return json;
}

Result<SerializedIndex, BinaryError> read_v1(std::span<const std::uint8_t> bytes) {
    // The dispatcher has already checked for 12 bytes, so the subtraction below cannot wrap. Any
    // bytes after the JSON are ignored.
    const std::size_t length = read_u32(bytes, COMMON_HEADER);
    if (bytes.size() - V1_HEADER < length) return Unexpected(BinaryError::Truncated{});
    json::DocumentBuffer json = unscrambled_json(bytes, V1_HEADER, length);
    auto record = read_serialized_index(json);
    if (!record) return Unexpected(BinaryError::InvalidJson{std::move(record.error().message)});
    return std::move(*record);
}

Result<SerializedIndex, BinaryError> read_v2(std::span<const std::uint8_t> bytes) {
    // deserialize_from_binary only guaranteed 12 bytes, but version 2 needs all 20 before its
    // lengths can be read.
    if (bytes.size() < V2_HEADER) return Unexpected(BinaryError::TooShort{});
    const std::size_t json_length = read_u32(bytes, V2_JSON_LENGTH_AT);
    if (bytes.size() - V2_HEADER < json_length) return Unexpected(BinaryError::Truncated{});
    const std::size_t dimension = read_u32(bytes, V2_DIMENSION_AT);
    json::DocumentBuffer json = unscrambled_json(bytes, V2_HEADER, json_length);
    auto meta = read_serialized_index_meta(json);
    if (!meta) return Unexpected(BinaryError::InvalidJson{std::move(meta.error().message)});

    // The id count is bounded by the JSON text, the dimension by 32 bits: compare by division,
    // as their product in bytes can exceed 64 bits.
    const std::size_t rows = meta->doc_ids.size();
    const std::span<const std::uint8_t> vectors = bytes.subspan(V2_HEADER + json_length);
    // A 32-bit dimension times 4 still fits in 64 bits. For example, a dimension of 384 gives
    // 1536-byte rows, and 10 ids then need at least 15360 bytes after the JSON.
    const std::size_t row_bytes = dimension * sizeof(float);
    // When the dimension is 0, the rows are neither checked nor copied.
    if (dimension > 0 && rows > vectors.size() / row_bytes) {
        return Unexpected(BinaryError::Truncated{});
    }
    SerializedIndex record{
        .name = std::move(meta->name),
        .version = std::move(meta->version),
        .model = std::move(meta->model),
        .dimension = dimension,
        .embeddings = {},
        .doc_ids = std::move(meta->doc_ids),
    };
    float* to = record.embeddings.append_rows(rows, dimension);
    // The floats are copied exactly as stored, which the little-endian assertion in byte_layout.h
    // allows. Any bytes after the last row are ignored.
    if (rows > 0 && dimension > 0) std::memcpy(to, vectors.data(), rows * row_bytes);
    return record;
}

}  // namespace

// Renders each alternative as one line of text. The static_assert makes a new alternative without
// its own branch fail to compile.
std::string BinaryError::message() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, TooLarge>) {
                return "serialized index too large for a container: " +
                       std::to_string(v.json_bytes) + " bytes of JSON, at most " +
                       std::to_string(UINT32_MAX);
            } else if constexpr (std::is_same_v<V, TooShort>) {
                return "binary data too short for header";
            } else if constexpr (std::is_same_v<V, InvalidMagic>) {
                return "invalid magic number";
            } else if constexpr (std::is_same_v<V, UnsupportedVersion>) {
                return "unsupported version: " + std::to_string(v.version);
            } else if constexpr (std::is_same_v<V, Truncated>) {
                return "binary data truncated";
            } else {
                static_assert(std::is_same_v<V, InvalidJson>);
                return "failed to parse JSON payload: " + v.text;
            }
        },
        variant_);
}

Bytes xor_transform(std::span<const std::uint8_t> bytes) {
    Bytes out(bytes.size());
    scramble(bytes, out.data());
    return out;
}

Result<Bytes, BinaryError> serialize_to_binary(const SerializedIndex& record) {
    json::Writer writer;
    write(writer, record);
    const std::string json = writer.take();
    // Only version 1 is ever written. The length is checked before any byte is appended, so an
    // oversized record produces no partial output.
    if (!fits_u32(json.size())) return Unexpected(BinaryError::TooLarge{json.size()});
    Bytes out;
    out.reserve(V1_HEADER + json.size());
    append_bytes(out, MAGIC);
    append_u32(out, 1);
    append_u32(out, static_cast<std::uint32_t>(json.size()));
    // Resizing first lets scramble write the payload in place, directly behind the 12 header
    // bytes.
    out.resize(V1_HEADER + json.size());
    scramble(as_bytes(json), out.data() + V1_HEADER);
    return out;
}

Result<SerializedIndex, BinaryError> deserialize_from_binary(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < V1_HEADER) return Unexpected(BinaryError::TooShort{});
    if (!std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin())) {
        return Unexpected(BinaryError::InvalidMagic{});
    }
    const std::uint32_t version = read_u32(bytes, VERSION_AT);
    // Version 2 is matched before the other versions are rejected. Any value other than 1 or 2 is
    // reported with the number that was read.
    if (version == 2) return read_v2(bytes);
    if (version != 1) return Unexpected(BinaryError::UnsupportedVersion{version});
    return read_v1(bytes);
}

}  // namespace vorn::persist
