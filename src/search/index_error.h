// Why an Index refused an operation.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn::search {

/// A refused add, query or restore of an Index.
class IndexError {
  public:
    // Adding documents.
    struct EmbeddingsMissing {};
    struct EmbeddingCountMismatch {};
    /// The index holds restored vectors that new ones could not line up with.
    struct NotAddable {};
    struct EmptyEmbedding {};
    struct EmbeddingLength {
        std::size_t expected;
        std::size_t received;
    };
    struct NonFiniteEmbedding {
        std::string id;
        std::size_t component;
    };
    // Querying.
    struct QueryEmbeddingMissing {};
    struct DimensionUnset {};
    struct QueryEmbeddingLength {
        std::size_t expected;
        std::size_t received;
    };
    struct NonFiniteQueryEmbedding {
        std::size_t component;
    };
    // Restoring a record with its documents.
    struct BlankName {};
    struct RecordEmbeddingCount {};
    struct RecordDocumentCount {};
    struct BlankDocumentId {};
    struct DuplicateDocumentId {
        std::string id;
    };
    struct MissingDocument {
        std::string id;
    };
    struct UnknownModel {
        std::string id;
    };
    using Variant =
        std::variant<EmbeddingsMissing, EmbeddingCountMismatch, NotAddable, EmptyEmbedding,
                     EmbeddingLength, NonFiniteEmbedding, QueryEmbeddingMissing, DimensionUnset,
                     QueryEmbeddingLength, NonFiniteQueryEmbedding, BlankName, RecordEmbeddingCount,
                     RecordDocumentCount, BlankDocumentId, DuplicateDocumentId, MissingDocument,
                     UnknownModel>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    IndexError(V&& variant) : variant_(std::forward<V>(variant)) {}

    const Variant& variant() const { return variant_; }
    /// The text a caller sees, e.g. "Invalid embedding length: expected 3 but received 2.".
    std::string display() const;

  private:
    Variant variant_;
};

/// A query of a batch that was refused, with its position in the batch.
struct BatchQueryError {
    std::size_t row;
    IndexError error;

    /// The error's text after the query's position, e.g. "Query at position 2: Invalid query
    /// embedding length: expected 3 but received 2.".
    std::string display() const;
};

}  // namespace vorn::search
