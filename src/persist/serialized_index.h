// The portable snapshot of an index's vector side, and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/records.h"
#include "core/result.h"
#include "core/vector_batch.h"

namespace vorn::persist {

/// Name, version, model and dimension of an index, one embedding per document id (or none), and
/// the document ids in index order. Texts and metadata travel beside it.
struct SerializedIndex {
    std::string name;
    std::string version;
    ModelRef model;
    std::uint64_t dimension = 0;  // 0: no length is fixed
    VectorBatch embeddings;       // empty, or one row per entry of doc_ids
    std::vector<std::string> doc_ids;

    bool operator==(const SerializedIndex&) const = default;
};

/// A SerializedIndex without its embeddings: the header of a version 2 container.
struct SerializedIndexMeta {
    std::string name;
    std::string version;
    ModelRef model;
    std::uint64_t dimension = 0;
    std::vector<std::string> doc_ids;
};

/// Compact JSON, keys in field order; a non-finite embedding component is written as null.
void write(json::Writer& out, const SerializedIndex& record);

/// Every key required, unknown keys ignored, components rounded to float, null refused.
Result<SerializedIndex, json::ReadError> read_serialized_index(json::DocumentBuffer& json);
Result<SerializedIndexMeta, json::ReadError> read_serialized_index_meta(json::DocumentBuffer& json);

}  // namespace vorn::persist
