// The payload in which the documents of a new index are uploaded to the service.
#pragma once

#include <cstdint>
#include <span>

#include "cloud/cloud_error.h"
#include "core/bytes.h"
#include "core/records.h"
#include "core/result.h"

namespace vorn::cloud {

/// "VORN", format version 1, the document count, `dimension`, the length of the documents JSON,
/// the JSON array of {"id", "metadata"?, "text"} (keys in byte order), then, when dimension > 0,
/// the components of every present embedding as little-endian floats, in document order.
/// Fails with a validation error only when a count or length exceeds its 32-bit field.
Result<Bytes, CloudError> serialize_bulk_payload(std::span<const DocumentInfo> documents,
                                                 std::uint32_t dimension);

}  // namespace vorn::cloud
