// The in-memory index: documents with their vectors, ranked by dot product and BM25 together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/huge_page_allocator.h"
#include "core/records.h"
#include "core/result.h"
#include "core/vector_batch.h"
#include "search/filter.h"
#include "search/keyword_index.h"

namespace vorn::search {

/// The kind of embedding model an index is declared for.
enum class VornModel { Minilm, Mediumlm, Custom };

/// The model id text: "vorn-minilm", "vorn-mediumlm" or "custom".
std::string_view model_id(VornModel model);

/// The model of an id text (exact, case-sensitive match), or none.
std::optional<VornModel> parse_model(std::string_view id);

/// The vector length an index of the model starts with, or none for a custom model.
std::optional<std::size_t> starting_dimension(VornModel model);

/// Added and updated document counts of one add.
struct AddCounts {
    std::uint64_t added = 0;
    std::uint64_t updated = 0;
};

/// What a query asks for.
struct QueryParams {
    std::string_view text;
    std::size_t top_k = 0;
    std::optional<std::span<const float>> embedding;
    const MetadataFilter* filter = nullptr;
    float alpha = 0.8f;
};

/// An ordered collection of documents, each with an embedding, searched by hybrid queries.
/// Not synchronised: its owner serialises changes; concurrent queries are safe.
class Index {
  public:
    Index(std::string name, VornModel model);

    /// Adds or replaces documents; vectors are taken from `embeddings`, one per document.
    Result<AddCounts, std::string> add_documents(std::vector<DocumentInfo> documents,
                                                 const VectorBatch* embeddings,
                                                 std::optional<bool> upsert);

    /// Removes the documents with the given ids; returns how many were removed.
    std::size_t delete_documents(std::span<const std::string> ids);

    /// Copies of all documents, or of those whose id is listed, in stored order.
    std::vector<DocumentInfo> get_documents(
        const std::optional<std::vector<std::string>>& ids) const;

    /// Removes every document and vector.
    void clear();

    /// The description of the index.
    IndexInfo get_info() const;

    /// Runs a hybrid query.
    Result<SearchResult, std::string> query(const QueryParams& params) const;

    std::size_t doc_count() const { return documents_.size(); }

  private:
    std::size_t vector_count() const;
    Result<void, std::string> check_vector(std::span<const float> vector);
    void store_vector(std::size_t position, std::span<const float> vector);
    Result<void, std::string> check_query_vector(
        const std::optional<std::span<const float>>& e) const;
    Ranked vector_side(std::span<const float> query, std::size_t count,
                       const MetadataFilter* filter) const;
    Ranked keyword_side(std::string_view text, std::size_t count,
                        const MetadataFilter* filter) const;

    std::string name_;
    VornModel model_;
    std::optional<std::size_t> dimension_;
    std::vector<DocumentInfo> documents_;
    // Row-major, one row of dimension_ floats per document.
    std::vector<float, HugePageAllocator<float>> vectors_;
    // Position of each document id, so that adds need no scan of the documents.
    std::unordered_map<std::string, std::size_t> positions_;
    KeywordIndex keywords_;
    std::string created_at_;
    std::string updated_at_;
    std::string version_;
};

}  // namespace vorn::search
