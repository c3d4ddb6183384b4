// JSON forms of the core records.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/records.h"

namespace vorn::json {

// The records read<T> is instantiated for; record_decoders.h has their field tables.
extern template Result<DocumentInfo, ReadError> read<DocumentInfo>(std::string_view);
extern template Result<std::vector<DocumentInfo>, ReadError> read<std::vector<DocumentInfo>>(
    std::string_view);
extern template Result<IndexInfo, ReadError> read<IndexInfo>(std::string_view);
extern template Result<std::vector<IndexInfo>, ReadError> read<std::vector<IndexInfo>>(
    std::string_view);
extern template Result<ModelRef, ReadError> read<ModelRef>(std::string_view);

/// Writes {"id":…,"version":…}.
void write(Writer& out, const ModelRef& model);

/// Writes {"docIds":[…]}, or {} when no ids are given.
void write(Writer& out, const GetDocumentsOptions& options);

/// How a document object shows a document without metadata.
enum class AbsentMetadata { Omitted, Null };

/// Writes one document object of a request, keys in byte order: "embedding" when one is given
/// (each component widened to double, a non-finite one as null), "id", "metadata", "text".
void write_document_object(Writer& out, const DocumentInfo& doc,
                           std::optional<std::span<const float>> embedding,
                           AbsentMetadata absent_metadata);

/// The compact JSON text of a record that has a write().
template <class T>
std::string to_json(const T& record) {
    Writer out;
    write(out, record);
    return out.take();
}

}  // namespace vorn::json
