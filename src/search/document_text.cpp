#include "search/document_text.h"

#include "core/unicode_space.h"

namespace vorn::search {
namespace {

void append_joined(std::string& out, std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
}

}  // namespace

std::string metadata_to_string(const std::optional<Metadata>& metadata) {
    std::string out;
    if (!metadata) return out;
    for (const auto& [raw_key, raw_value] : *metadata) {
        append_joined(out, trim_white_space(raw_key));
        append_joined(out, trim_white_space(raw_value));
    }
    return out;
}

std::string collect_document_text(const DocumentInfo& document) {
    std::string out(trim_white_space(document.text));
    append_joined(out, metadata_to_string(document.metadata));
    return out;
}

}  // namespace vorn::search
