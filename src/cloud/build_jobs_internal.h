// Internals of the build jobs, exposed for their tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_error.h"
#include "core/records.h"
#include "core/result.h"

namespace vorn::cloud {

/// The embedding dimension of documents for a new index of `model_id`: 0 when no document has an
/// embedding, else the one length all of them share; ValidationError for mixed presence, a
/// "custom" model without embeddings or unequal lengths.
Result<std::size_t, CloudError> resolve_embedding_dimension(const std::vector<DocumentInfo>& docs,
                                                            std::string_view model_id);

/// The "docs" array of "addDocs": per document "embedding" (each component widened to double),
/// "id", "metadata", "text", keys in byte order, absent parts left out.
std::string add_docs_json(const std::vector<DocumentInfo>& docs);

}  // namespace vorn::cloud
