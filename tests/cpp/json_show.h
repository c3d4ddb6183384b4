// One-line forms of decoded values, so that a table of cases can hold the expectations.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/records.h"

namespace vorn::json {

// Declared first so that the element types of optionals and lists find each other.
template <class T>
std::string show(const std::optional<T>& value);
template <class T>
std::string show(const std::vector<T>& values);
inline std::string show(const DocumentInfo& value);

// Strings go through the Writer, so the shown form is quoted and escaped exactly as that writer
// produces JSON.
inline std::string show(const std::string& value) {
    Writer out;
    out.string(value);
    return out.take();
}
inline std::string show(bool value) { return value ? "true" : "false"; }
inline std::string show(std::uint32_t value) { return std::to_string(value); }
inline std::string show(std::uint64_t value) { return std::to_string(value); }
inline std::string show(std::int64_t value) { return std::to_string(value); }

template <class Real>
inline std::string show_real(Real value) {
    // The Writer emits non-finite numbers as null, so infinities are intercepted here to let
    // overflow show as inf or -inf.
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    Writer out;
    if constexpr (std::is_same_v<Real, float>) {
        out.f32(value);
    } else {
        out.f64(value);
    }
    return out.take();
}
inline std::string show(float value) { return show_real(value); }
inline std::string show(double value) { return show_real(value); }

inline std::string show(const Metadata& value) {
    Writer out;
    out.begin_object();
    // Members are written in the order this Metadata container iterates them, which the reader
    // tests expect to be sorted by key.
    for (const auto& [key, text] : value) {
        out.key(key);
        out.string(text);
    }
    out.end_object();
    return out.take();
}

// A ModelRef is shown as id@version, for example "m@1".
inline std::string show(const ModelRef& value) { return value.id + "@" + value.version; }

inline std::string show(const IndexInfo& value) {
    return value.id + "|" + value.name + "|" + value.version + "|" +
           std::string(status_name(value.status)) + "|" + std::to_string(value.doc_count) + "|" +
           value.created_at + "|" + value.updated_at + "|" + show(value.model);
}

template <class T>
std::string show(const std::optional<T>& value) {
    // An empty optional is shown as "absent", which cannot be confused with the text of any shown
    // value.
    return value ? show(*value) : "absent";
}

template <class T>
std::string show(const std::vector<T>& values) {
    std::string text = "[";
    for (const T& value : values) {
        // A comma goes before every element except the first: once anything follows the opening
        // "[", the text is longer than one character.
        if (text.size() > 1) text += ',';
        text += show(value);
    }
    text += ']';
    return text;
}

// This definition comes after the template overloads so that showing the optional metadata and the
// embedding resolves to them.
inline std::string show(const DocumentInfo& value) {
    return value.id + "|" + value.text + "|" + show(value.metadata) + "|" + show(value.embedding);
}

/// The decoded value shown, or "error: " and the reader's message.
template <class T>
std::string outcome(std::string_view text) {
    // On failure the outcome is the reader's message with the prefix "error: ". On success it is
    // the decoded value passed through the matching show overload.
    Result<T, ReadError> result = read<T>(text);
    if (!result) return "error: " + result.error().message;
    return show(*result);
}

}  // namespace vorn::json
