#include "persist/serialized_index.h"

#include <algorithm>
#include <optional>

#include "core/record_decoders.h"
#include "core/record_json.h"
#include "search/worker_pool.h"

namespace vorn::persist {
namespace {

// A SerializedIndex whose embeddings are left as text, to be read in parallel.
struct DraftIndex {
    std::string name;
    std::string version;
    ModelRef model;
    std::uint64_t dimension = 0;
    json::ArrayText embeddings;
    std::vector<std::string> doc_ids;
};

}  // namespace
}  // namespace vorn::persist

namespace vorn::json {

// The fields of a SerializedIndex, and of a DraftIndex, which has the same members.
template <class T>
constexpr auto serialized_index_fields() {
    return std::tuple{
        field("name", &T::name),
        field("version", &T::version),
        field("model", &T::model),
        field("dimension", &T::dimension),
        field("embeddings", &T::embeddings),
        field("docIds", &T::doc_ids),
    };
}

template <>
struct Record<persist::SerializedIndex> {
    static constexpr std::string_view NAME = "SerializedIndex";
    static constexpr auto FIELDS = serialized_index_fields<persist::SerializedIndex>();
};

template <>
struct Record<persist::DraftIndex> {
    static constexpr std::string_view NAME = "SerializedIndex";
    static constexpr auto FIELDS = serialized_index_fields<persist::DraftIndex>();
};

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
    const std::size_t floats =
        rows.row(rows.size() - 1).data() + rows.row(rows.size() - 1).size() - rows.row(0).data();
    const std::size_t pieces = std::min(floats / PIECE_FLOATS, rows.size());
    if (pieces < 2) {
        write_rows(out, rows, 0, rows.size());
        return;
    }
    // Formatting numbers is the slow part; pieces of rows are formatted side by side.
    std::vector<std::string> texts(pieces);
    search::parallel_for(pieces, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            json::Writer piece;
            write_rows(piece, rows, rows.size() * k / pieces, rows.size() * (k + 1) / pieces);
            texts[k] = piece.take();
        }
    });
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

namespace {

// Documents from this size on read their embeddings in parallel pieces of about this size.
constexpr std::size_t PIECE_BYTES = std::size_t{8} << 20;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The rows of `text`, an array of arrays of numbers, read in pieces on the worker pool; none if
// any piece is not such rows (the caller then reads the whole document again, to word the error).
std::optional<VectorBatch> read_rows_in_parallel(std::string_view text) {
    const std::size_t open = text.find('['), close = text.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    const std::string_view rows = text.substr(open + 1, close - open - 1);
    // Pieces end after a row's closing bracket that a comma follows; the comma is left out.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < rows.size()) {
        std::size_t end = rows.size(), comma = rows.size();
        for (std::size_t at = rows.find(']', start + PIECE_BYTES); at != std::string_view::npos;
             at = rows.find(']', at + 1)) {
            std::size_t next = at + 1;
            while (next < rows.size() && is_space(rows[next])) ++next;
            if (next < rows.size() && rows[next] == ',') {
                end = at + 1;
                comma = next;
                break;
            }
        }
        pieces.push_back(rows.substr(start, end - start));
        start = comma + 1;
    }
    std::vector<std::optional<VectorBatch>> read(pieces.size());
    search::parallel_for(pieces.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            json::DocumentBuffer piece(pieces[k].size() + 2);
            piece.text()[0] = '[';
            pieces[k].copy(piece.text() + 1, pieces[k].size());
            piece.text()[pieces[k].size() + 1] = ']';
            if (auto batch = json::read<VectorBatch>(piece)) read[k] = std::move(*batch);
        }
    });
    VectorBatch all;
    for (const std::optional<VectorBatch>& batch : read) {
        if (!batch) return std::nullopt;
        all.append(*batch);
    }
    return all;
}

}  // namespace

Result<SerializedIndex, json::ReadError> read_serialized_index(json::DocumentBuffer& json) {
    // A large document is read with its embeddings left as text, which are then read in parallel
    // pieces; any fault sends it to the plain reader below, which words the error exactly.
    if (json.view().size() >= 2 * PIECE_BYTES) {
        if (auto draft = json::read<DraftIndex>(json)) {
            if (std::optional<VectorBatch> rows = read_rows_in_parallel(draft->embeddings.text)) {
                return SerializedIndex{
                    .name = std::move(draft->name),
                    .version = std::move(draft->version),
                    .model = std::move(draft->model),
                    .dimension = draft->dimension,
                    .embeddings = std::move(*rows),
                    .doc_ids = std::move(draft->doc_ids),
                };
            }
        }
    }
    return json::read<SerializedIndex>(json);
}

Result<SerializedIndexMeta, json::ReadError> read_serialized_index_meta(
    json::DocumentBuffer& json) {
    return json::read<SerializedIndexMeta>(json);
}

}  // namespace vorn::persist
