// The records that travel through the whole system: documents, hits, results, index descriptions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

/// Caller metadata; kept in byte order of the keys, the order in which every writer emits it.
using Metadata = std::map<std::string, std::string>;

/// A vector of 32-bit floats: an embedding or a query embedding.
using Vector = std::vector<float>;

/// One document: caller-chosen id, text, optional metadata and an optional embedding.
struct DocumentInfo {
    std::string id;
    std::string text;
    std::optional<Metadata> metadata;
    std::optional<Vector> embedding;
};

/// One hit of a query: a copy of the matching document plus its fused score.
struct QueryResultDocumentInfo {
    std::string id;
    std::string text;
    std::optional<Metadata> metadata;
    std::optional<Vector> embedding;
    float score = 0.0f;
};

/// The result of a query, hits best first.
struct SearchResult {
    std::vector<QueryResultDocumentInfo> docs;
    std::string query;
    std::optional<std::string> index_name;
    std::optional<std::uint64_t> time_taken_ms;
};

/// Build status of an index, in declaration order.
enum class IndexStatus { NotStarted, Building, Ready, Failed };

/// The four status names, in declaration order.
inline constexpr std::string_view INDEX_STATUS_NAMES[] = {"NotStarted", "Building", "Ready",
                                                          "Failed"};

/// The name of a status ("Ready" for IndexStatus::Ready).
constexpr std::string_view status_name(IndexStatus status) {
    return INDEX_STATUS_NAMES[static_cast<int>(status)];
}

/// The model an index was built for.
struct ModelRef {
    std::string id;
    std::string version;

    bool operator==(const ModelRef&) const = default;
};

/// Description of an index, as the service reports it and as a local index reports itself.
struct IndexInfo {
    std::string id;
    std::string name;
    std::string version;
    IndexStatus status = IndexStatus::NotStarted;
    std::uint64_t doc_count = 0;
    std::string created_at;
    std::string updated_at;
    ModelRef model;
};

/// Options of adding documents; absent options behave as upsert = true.
struct AddDocumentsOptions {
    bool upsert = true;
};

/// Options of listing documents; absent ids mean all documents.
struct GetDocumentsOptions {
    std::optional<std::vector<std::string>> doc_ids;
};

}  // namespace vorn
