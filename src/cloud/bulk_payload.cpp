/*
 * Serialises documents into one binary bulk payload. It holds a header of MAGIC and four 32-bit
 * fields (version, document count, dimension, JSON length), then a JSON array of each document's
 * id, optional string metadata and text, then the raw float bytes of each embedding in document
 * order. The count and JSON length are checked to fit 32 bits before being narrowed, and the
 * ValidationError names the one that overflowed. Embeddings are written only when dimension is
 * above zero, and a document without one adds no bytes.
 */
#include "cloud/bulk_payload.h"

#include <string>

#include "core/json_writer.h"
#include "persist/byte_layout.h"

namespace vorn::cloud {
namespace {

using persist::append_bytes;
using persist::append_u32;
using persist::fits_u32;
using persist::MAGIC;

constexpr std::uint32_t PAYLOAD_VERSION = 1;

std::string documents_json(std::span<const DocumentInfo> documents) {
    json::Writer out;
    out.begin_array();
    for (const DocumentInfo& document : documents) {
        out.begin_object();
        out.key("id");
        out.string(document.id);
        if (document.metadata) {
            out.key("metadata");
            out.begin_object();
            // Metadata values are written as JSON strings, in the container's iteration order.
            for (const auto& [key, value] : *document.metadata) {
                out.key(key);
                out.string(value);
            }
            out.end_object();
        }
        out.key("text");
        out.string(document.text);
        out.end_object();
    }
    out.end_array();
    return out.take();
}

// Names the field and its value against UINT32_MAX, e.g. "document count 5000000000 exceeds
// 4294967295".
CloudError too_large(std::string_view what, std::size_t value) {
    return CloudError::ValidationError{"Bulk payload too large: " + std::string(what) + " " +
                                       std::to_string(value) + " exceeds " +
                                       std::to_string(UINT32_MAX)};
}

}  // namespace

Result<Bytes, CloudError> serialize_bulk_payload(std::span<const DocumentInfo> documents,
                                                 std::uint32_t dimension) {
    if (!fits_u32(documents.size()))
        return Unexpected(too_large("document count", documents.size()));
    const std::string json = documents_json(documents);
    if (!fits_u32(json.size())) return Unexpected(too_large("documents JSON length", json.size()));

    // Sized from the embeddings present, never from the caller's dimension alone.
    std::size_t components = 0;
    // With dimension 0, even documents that carry embeddings contribute none. create_index passes
    // the dimension that resolve_embedding_dimension validated.
    if (dimension > 0) {
        for (const DocumentInfo& document : documents) {
            if (document.embedding) components += document.embedding->size();
        }
    }
    Bytes out;
    // Only a capacity hint: if the estimate is off the output is unchanged.
    out.reserve(20 + json.size() + components * sizeof(float));
    append_bytes(out, MAGIC);
    append_u32(out, PAYLOAD_VERSION);
    append_u32(out, static_cast<std::uint32_t>(documents.size()));
    append_u32(out, dimension);
    append_u32(out, static_cast<std::uint32_t>(json.size()));
    append_bytes(out, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
    if (dimension > 0) {
        for (const DocumentInfo& document : documents) {
            if (!document.embedding) continue;
            // Floats are copied as their in-memory bytes, so this section uses the host's float
            // representation.
            const auto* raw = reinterpret_cast<const std::uint8_t*>(document.embedding->data());
            append_bytes(out, {raw, document.embedding->size() * sizeof(float)});
        }
    }
    return out;
}

}  // namespace vorn::cloud
