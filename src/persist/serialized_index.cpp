#include "persist/serialized_index.h"

#include "core/record_decoders.h"
#include "core/record_json.h"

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
    for (std::size_t i = 0; i < record.embeddings.size(); ++i) {
        out.begin_array();
        for (float component : record.embeddings.row(i)) out.f32(component);
        out.end_array();
    }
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
