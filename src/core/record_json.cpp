/*
 * Compiles read<T> once for each core record and each list of records. It does so here, where the
 * field tables of record_decoders.h are in scope, so that other files can call these functions
 * through the header's extern template declarations without those tables. The writers emit each
 * object's keys by hand in ascending byte order, the order json::Object keeps.
 */
#include "core/record_json.h"

#include "core/record_decoders.h"

namespace vorn::json {

template Result<DocumentInfo, ReadError> read<DocumentInfo>(std::string_view);
template Result<std::vector<DocumentInfo>, ReadError> read<std::vector<DocumentInfo>>(
    std::string_view);
template Result<IndexInfo, ReadError> read<IndexInfo>(std::string_view);
template Result<std::vector<IndexInfo>, ReadError> read<std::vector<IndexInfo>>(std::string_view);
template Result<ModelRef, ReadError> read<ModelRef>(std::string_view);

void write(Writer& out, const ModelRef& model) {
    out.begin_object();
    out.key("id");
    out.string(model.id);
    out.key("version");
    out.string(model.version);
    out.end_object();
}

void write(Writer& out, const GetDocumentsOptions& options) {
    out.begin_object();
    // An empty list still writes "docIds":[], which differs from no list at all, written as {}.
    if (options.doc_ids) {
        out.key("docIds");
        out.begin_array();
        for (const std::string& id : *options.doc_ids) out.string(id);
        out.end_array();
    }
    out.end_object();
}

void write_document_object(Writer& out, const DocumentInfo& doc,
                           std::optional<std::span<const float>> embedding,
                           AbsentMetadata absent_metadata) {
    out.begin_object();
    // The embedding written is the one passed in, not doc.embedding, which this function never
    // reads.
    if (embedding) {
        out.key("embedding");
        out.begin_array();
        // Widened first: the service reads doubles, and each component must read back as
        // exactly the double of the float that was given.
        for (float component : *embedding) out.f64(static_cast<double>(component));
        out.end_array();
    }
    out.key("id");
    out.string(doc.id);
    if (doc.metadata) {
        out.key("metadata");
        out.begin_object();
        for (const auto& [key, value] : *doc.metadata) {
            out.key(key);
            out.string(value);
        }
        out.end_object();
    } else if (absent_metadata == AbsentMetadata::Null) {
        out.key("metadata");
        out.null();
    }
    out.key("text");
    out.string(doc.text);
    out.end_object();
}

}  // namespace vorn::json
