// The in-memory index: documents with their vectors, ranked by dot product and BM25 together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/large_block_allocator.h"
#include "core/records.h"
#include "core/result.h"
#include "core/vector_batch.h"
#include "persist/saved_index.h"
#include "persist/serialized_index.h"
#include "search/document_store.h"
#include "search/filter.h"
#include "search/index_error.h"
#include "search/keyword_index.h"
#include "search/shared_scan.h"
#include "search/value_index.h"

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
///
/// A restored index may hold its documents without vectors, or with vectors that do not form one
/// matrix of the index dimension (ragged, empty, or of another length). Such vectors are kept as
/// given, and a query scores only those as long as the query vector; adding to such an index
/// fails until it is cleared, as new vectors would have nothing to line up with.
class Index {
  public:
    Index(std::string name, VornModel model);

    /// Adds or replaces documents; vectors are taken from `embeddings`, one per document. A vector
    /// with a NaN or infinite component refuses the whole add before anything is stored; a vector
    /// of a wrong length refuses its document and those after it, keeping those before. `taken`,
    /// when given, receives how many leading documents were dealt with (stored, or skipped
    /// without upsert): all of them on success.
    Result<AddCounts, IndexError> add_documents(std::vector<DocumentInfo> documents,
                                                const VectorBatch* embeddings,
                                                std::optional<bool> upsert,
                                                std::size_t* taken = nullptr);

    /// Removes the documents with the given ids; returns how many were removed.
    std::size_t delete_documents(std::span<const std::string> ids);

    /// Copies of all documents, or of those whose id is listed, in stored order.
    std::vector<DocumentInfo> get_documents(
        const std::optional<std::vector<std::string>>& ids) const;

    /// Removes every document and vector.
    void clear();

    /// The description of the index.
    IndexInfo get_info() const;

    /// Runs a hybrid query; a query vector with a NaN or infinite component is refused.
    Result<SearchResult, IndexError> query(const QueryParams& params) const;

    /// Runs several queries together, each with its own result equal to what query() gives for
    /// it; queries with the same top_k, alpha and filter share their passes over the vectors.
    /// The first query refused refuses the batch.
    Result<std::vector<SearchResult>, BatchQueryError> query_batch(
        std::span<const QueryParams> queries) const;

    /// The vector side as a portable record: name, version, model, dimension, vectors, ids.
    persist::SerializedIndex serialize() const;

    /// Replaces the contents by a record and the documents it names, wholly or not at all: a
    /// failure leaves the index as it was.
    /// The record is taken by value so that its vectors can move into the index.
    Result<void, IndexError> deserialize(persist::SerializedIndex record,
                                         std::vector<DocumentInfo> documents);

    /// As deserialize, for a record of the service: a model id other than the two known ones
    /// gives a Custom index, as the service accepts any model id.
    Result<void, IndexError> restore_hosted(persist::SerializedIndex record,
                                            std::vector<DocumentInfo> documents);

    /// Everything the index holds, borrowed for saving; valid while the index is unchanged.
    persist::SavedIndexView saved_view() const;

    /// The index that a saved file held, exactly as it was saved; refuses a model id other than
    /// the three known ones.
    static Result<Index, IndexError> from_saved(persist::SavedIndex saved);

    /// The index saved in the file at `path` (as from_saved, with an unknown model id refused as
    /// an Invalid file); its keyword side is built while the vectors are read.
    static Result<Index, persist::SavedIndexError> load(const std::string& path);

    std::size_t doc_count() const { return documents_.size(); }

  private:
    // A stored document as handed out, with its metadata rebuilt from the value index.
    DocumentInfo document_at(std::size_t position) const;
    std::optional<Metadata> metadata_at(std::size_t position) const;
    // The text the keyword side indexes for the document at `position`.
    std::string collected_text(std::size_t position) const;
    // Whether the document at `position` passes `filter`, read from the stored metadata.
    bool metadata_matches(const MetadataFilter& filter, std::size_t position) const;
    // Appends a document to the store and the value index, consuming the record (its embedding,
    // if any, is kept as the record carried it).
    void store_document(DocumentInfo document, std::vector<MetadataPair>& entries);
    // Builds the keyword side afresh from the stored documents.
    void index_keywords();

    // Rows of the vector matrix.
    std::size_t vector_count() const;
    // Vectors stored in any form.
    std::size_t stored_vectors() const { return vector_count() + irregular_.size(); }
    // Positions of the documents with the given ids, ascending and unique.
    std::vector<std::size_t> positions_of(std::span<const std::string> ids) const;
    void store_restored_vectors(VectorBatch&& vectors, std::uint64_t dimension);
    Result<void, IndexError> check_vector(std::span<const float> vector);
    void store_vector(std::size_t position, std::span<const float> vector);
    Result<void, IndexError> check_query_vector(
        const std::optional<std::span<const float>>& e) const;
    // What a query needs ranked: its candidate count and which sides take part.
    struct QueryPlan {
        std::size_t candidates = 0;
        bool use_vectors = false;
        bool use_keywords = false;
    };
    Result<QueryPlan, IndexError> plan_query(const QueryParams& params) const;
    struct QueryFilter;
    // Compiles the query's filter into `out` when the query has one and any side to rank.
    void compile_filter(const QueryParams& params, const QueryPlan& plan,
                        std::optional<QueryFilter>& out) const;
    void fuse_into(SearchResult& result, const QueryParams& params, Ranked by_vector,
                   Ranked by_keyword) const;
    void vector_side_many(std::span<const QueryParams> queries, std::span<const QueryPlan> plans,
                          std::span<const QueryFilter* const> filters, std::span<Ranked> out) const;
    Ranked vector_side(std::span<const float> query, std::size_t count,
                       const QueryFilter* filter) const;
    // Whether the query's vector side may share passes with other queries.
    bool shares_scans(const QueryFilter* filter) const;
    Ranked keyword_side(std::string_view text, std::size_t count, const QueryFilter* filter) const;
    // Everything of a saved index but its keyword side.
    static Index assemble(persist::SavedIndex saved, VornModel model);

    std::string name_;
    VornModel model_;
    std::optional<std::size_t> dimension_;
    DocumentStore documents_;
    // Row-major, one row of width_ floats per document.
    std::vector<float, HugePageAllocator<float>> vectors_;
    std::size_t width_ = 0;
    // Restored vectors that do not form a matrix of the dimension, one per document.
    std::vector<Vector> irregular_;
    KeywordIndex keywords_;
    // The metadata of documents_, by field and value; it numbers the entries documents_ keeps.
    ValueIndex values_;
    std::string created_at_;
    std::string updated_at_;
    std::string version_;
    // Concurrent queries share their passes over vectors_ through it.
    mutable SharedScans scans_;
};

}  // namespace vorn::search
