/*
 * Writes a SerializedIndex as compact JSON, and reads it back, or its header without the
 * embeddings, through the generic record reader. The Record specializations pair each JSON key
 * with its member for json::read. write spells out the same keys by hand, in the same order, so
 * that the embeddings can take their own path. Batches worth at least two pieces are formatted on
 * the worker pool, each piece in its own Writer, and the texts are appended in piece order.
 */
#include "persist/serialized_index.h"

#include <algorithm>

#include "core/record_decoders.h"
#include "core/record_json.h"
#include "core/worker_pool.h"

namespace vorn::json {

template <>
struct Record<persist::SerializedIndex> {
    using T = persist::SerializedIndex;
    static constexpr std::string_view NAME = "SerializedIndex";
    static constexpr auto FIELDS = std::tuple{
        field("name", &T::name),
        field("version", &T::version),
        field("model", &T::model),
        field("dimension", &T::dimension),
        field("embeddings", &T::embeddings),
        field("docIds", &T::doc_ids),
    };
};

// Same keys as SerializedIndex without "embeddings". Unknown keys are ignored, so a full index's
// JSON can be read with this and its vectors skipped.
template <>
struct Record<persist::SerializedIndexMeta> {
    using T = persist::SerializedIndexMeta;
    static constexpr std::string_view NAME = "SerializedIndexMeta";
    static constexpr auto FIELDS = std::tuple{
        field("name", &T::name),           field("version", &T::version), field("model", &T::model),
        field("dimension", &T::dimension), field("docIds", &T::doc_ids),
    };
};

}  // namespace vorn::json

namespace vorn::persist {

namespace {

// Rows from this many floats on are formatted in parallel pieces of about this many.
constexpr std::size_t PIECE_FLOATS = std::size_t{1} << 20;

// Writes rows begin up to end, each as one JSON array of float32 components; used for the whole
// batch and for each parallel piece.
void write_rows(json::Writer& out, const VectorBatch& rows, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        out.begin_array();
        for (float component : rows.row(i)) out.f32(component);
        out.end_array();
    }
}

// Writes the rows as the elements of the array that `out` has open.
void write_rows(json::Writer& out, const VectorBatch& rows) {
    if (rows.size() == 0) return;
    // The address span from the first row's start to the last row's end, which equals the
    // component count when the rows lie back to back.
    const std::size_t floats =
        rows.row(rows.size() - 1).data() + rows.row(rows.size() - 1).size() - rows.row(0).data();
    // Capped at the row count so no piece is empty: 10,000,000 floats in 5 rows gives 10,000,000 /
    // 1,048,576 = 9, capped to 5 pieces.
    const std::size_t pieces = std::min(floats / PIECE_FLOATS, rows.size());
    if (pieces < 2) {
        write_rows(out, rows, 0, rows.size());
        return;
    }
    // Formatting numbers is the slow part; pieces of rows are formatted side by side.
    std::vector<std::string> texts(pieces);
    // Each call writes only its own texts[k], so the pieces need no lock.
    parallel_for(pieces, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            json::Writer piece;
            // Piece k takes rows size*k/pieces up to size*(k+1)/pieces; with 10 rows and 3 pieces
            // that is 0–3, 3–6 and 6–10, so each row lands in exactly one piece.
            write_rows(piece, rows, rows.size() * k / pieces, rows.size() * (k + 1) / pieces);
            texts[k] = piece.take();
        }
    });
    // Appending in piece order keeps the rows in document order.
    for (const std::string& text : texts) out.raw(text);
}

}  // namespace

void write(json::Writer& out, const SerializedIndex& record) {
    out.begin_object();
    out.key("name");
    out.string(record.name);
    out.key("version");
    out.string(record.version);
    out.key("model");
    json::write(out, record.model);
    out.key("dimension");
    out.u64(record.dimension);
    out.key("embeddings");
    out.begin_array();
    write_rows(out, record.embeddings);
    out.end_array();
    out.key("docIds");
    out.begin_array();
    for (const std::string& id : record.doc_ids) out.string(id);
    out.end_array();
    out.end_object();
}

Result<SerializedIndex, json::ReadError> read_serialized_index(json::DocumentBuffer& json) {
    return json::read<SerializedIndex>(json);
}

Result<SerializedIndexMeta, json::ReadError> read_serialized_index_meta(
    json::DocumentBuffer& json) {
    return json::read<SerializedIndexMeta>(json);
}

}  // namespace vorn::persist
