// The text that represents a document in the keyword index.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace vorn::search {

/// The metadata as searchable text: "key value" per entry (trimmed; a blank part left out),
/// joined by single spaces; empty without metadata.
std::string metadata_to_string(const std::optional<Metadata>& metadata);

/// The document's trimmed text followed by its metadata text, joined by one space when both
/// are present.
std::string collect_document_text(const DocumentInfo& document);

/// Appends one metadata entry to a text collected as above: collect_document_text is the
/// trimmed text followed by each entry in key order.
void append_metadata_entry(std::string& collected, std::string_view key, std::string_view value);

}  // namespace vorn::search
