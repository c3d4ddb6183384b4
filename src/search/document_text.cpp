/*
 * Builds keyword-index text by appending trimmed parts with single spaces between them, so a blank
 * part adds nothing and no separator is doubled or leads.
 */
#include "search/document_text.h"

#include "core/unicode_space.h"

namespace vorn::search {
namespace {

void append_joined(std::string& out, std::string_view part) {
    if (part.empty()) return;
    // With out "a" and part "b" the result is "a b"; with out empty it is just "b".
    if (!out.empty()) out += ' ';
    out += part;
}

}  // namespace

void append_metadata_entry(std::string& collected, std::string_view key, std::string_view value) {
    append_joined(collected, trim_white_space(key));
    append_joined(collected, trim_white_space(value));
}

std::string metadata_to_string(const std::optional<Metadata>& metadata) {
    std::string out;
    if (!metadata) return out;
    for (const auto& [key, value] : *metadata) append_metadata_entry(out, key, value);
    return out;
}

std::string collect_document_text(const DocumentInfo& document) {
    std::string out(trim_white_space(document.text));
    if (document.metadata) {
        for (const auto& [key, value] : *document.metadata) append_metadata_entry(out, key, value);
    }
    return out;
}

}  // namespace vorn::search
