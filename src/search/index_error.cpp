/*
 * Turns each kind of refused index operation into the text shown to a caller. IndexError::display
 * visits the held variant and picks a message for its alternative. Two local helpers build the
 * shared length wording and the "Invalid serialized index" prefix that every restore-related
 * alternative uses. BatchQueryError::display puts the query's batch position in front of that same
 * text.
 */
#include "search/index_error.h"

#include <string_view>

namespace vorn::search {
namespace {

// Builds the wording shared by embedding and query-embedding length errors, e.g. ("embedding", 3,
// 2) gives "Invalid embedding length: expected 3 but received 2.".
std::string length_message(std::string_view what, std::size_t expected, std::size_t received) {
    return "Invalid " + std::string(what) + " length: expected " + std::to_string(expected) +
           " but received " + std::to_string(received) + ".";
}

// Prefixes each restore error, e.g. "duplicate document id: a" becomes "Invalid serialized index:
// duplicate document id: a".
std::string invalid(std::string_view reason) {
    return "Invalid serialized index: " + std::string(reason);
}

}  // namespace

std::string IndexError::display() const {
    // The branch is chosen at compile time from the active alternative's type, so only the fields
    // of that alternative are read.
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, EmbeddingsMissing>) {
                return "Embeddings must be provided when adding documents; embedding computation "
                       "has been moved to IndexService";
            } else if constexpr (std::is_same_v<V, EmbeddingCountMismatch>) {
                return "Length of embeddings must match length of docs";
            } else if constexpr (std::is_same_v<V, NotAddable>) {
                return "Cannot add documents to an index restored without an embedding of the "
                       "index dimension for every document; clear it first";
            } else if constexpr (std::is_same_v<V, EmptyEmbedding>) {
                return "Embedding vectors must be non-empty";
            } else if constexpr (std::is_same_v<V, EmbeddingLength>) {
                return length_message("embedding", v.expected, v.received);
            } else if constexpr (std::is_same_v<V, NonFiniteEmbedding>) {
                // The message names the document by its id and gives the index of the first
                // offending component.
                return "Document '" + v.id + "' has a non-finite embedding component at position " +
                       std::to_string(v.component);
            } else if constexpr (std::is_same_v<V, QueryEmbeddingMissing>) {
                return "query_embedding must be provided; embedding computation has been moved to "
                       "IndexService";
            } else if constexpr (std::is_same_v<V, DimensionUnset>) {
                return "Index dimension not initialized; add documents before querying";
            } else if constexpr (std::is_same_v<V, QueryEmbeddingLength>) {
                return length_message("query embedding", v.expected, v.received);
            } else if constexpr (std::is_same_v<V, NonFiniteQueryEmbedding>) {
                return "Query embedding has a non-finite component at position " +
                       std::to_string(v.component);
            } else if constexpr (std::is_same_v<V, BlankName>) {
                return invalid("missing or invalid name");
            } else if constexpr (std::is_same_v<V, RecordEmbeddingCount>) {
                return invalid("embeddings array length must match docIds array length");
            } else if constexpr (std::is_same_v<V, RecordDocumentCount>) {
                return invalid("documents array length must match docIds array length");
            } else if constexpr (std::is_same_v<V, BlankDocumentId>) {
                return invalid("document id cannot be empty");
            } else if constexpr (std::is_same_v<V, DuplicateDocumentId>) {
                return invalid("duplicate document id: " + v.id);
            } else if constexpr (std::is_same_v<V, MissingDocument>) {
                return invalid("missing document for id: " + v.id);
            } else {
                // Any alternative without its own branch ends up here and fails this assertion, so
                // adding a type to Variant without a message does not compile.
                static_assert(std::is_same_v<V, UnknownModel>);
                return "Unknown model id: " + v.id;
            }
        },
        variant_);
}

}  // namespace vorn::search

namespace vorn::search {

std::string BatchQueryError::display() const {
    // For example, row 2 holding a query-embedding length error gives "Query at position 2:
    // Invalid query embedding length: expected 3 but received 2.".
    return "Query at position " + std::to_string(row) + ": " + error.display();
}

}  // namespace vorn::search
