/*
 * Renders a CloudError as text in two ways: display() for people, and debug() for the variant name
 * plus its payload. quoted() escapes payload strings for the debug form. Both visitors walk the
 * variant with an if-constexpr chain that ends in a static_assert, so adding an alternative
 * without handling it here stops the build.
 */
#include "cloud/cloud_error.h"

#include <cstdio>
#include <string_view>
#include <type_traits>

namespace vorn::cloud {

// Escapes quote, backslash, \n, \r, \t and NUL with short forms. For example, a"b followed by a
// newline becomes "a\"b\n" (with escapes). Bytes at 0x80 and above are copied unchanged.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Every variant except AuthenticationFailed and JobTimeout appends its stored message after a
// fixed label; JobTimeout prints its seconds instead.
std::string CloudError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, RequestFailed>) {
                return "HTTP request failed: " + v.error.display();
            } else if constexpr (std::is_same_v<V, IndexNotFound>) {
                return "Index not found: " + v.message;
            } else if constexpr (std::is_same_v<V, AuthenticationFailed>) {
                return "Authentication failed: invalid credentials";
            } else if constexpr (std::is_same_v<V, InvalidResponse>) {
                return "Invalid response: " + v.message;
            } else if constexpr (std::is_same_v<V, UploadFailed>) {
                return "Upload failed: " + v.message;
            } else if constexpr (std::is_same_v<V, JobFailed>) {
                return "Job failed: " + v.message;
            } else if constexpr (std::is_same_v<V, JobTimeout>) {
                return "Job timed out after " + std::to_string(v.seconds) + " seconds";
            } else {
                // Reaching this branch with any type other than ValidationError fails to compile.
                static_assert(std::is_same_v<V, ValidationError>);
                return "Validation error: " + v.message;
            }
        },
        variant_);
}

std::string CloudError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, RequestFailed>) {
                // The HTTP error appears as its quoted display text, for example
                // RequestFailed(HttpError("timed out")).
                return "RequestFailed(HttpError(" + quoted(v.error.display()) + "))";
            } else if constexpr (std::is_same_v<V, IndexNotFound>) {
                return "IndexNotFound(" + quoted(v.message) + ")";
            } else if constexpr (std::is_same_v<V, AuthenticationFailed>) {
                return "AuthenticationFailed";
            } else if constexpr (std::is_same_v<V, InvalidResponse>) {
                return "InvalidResponse(" + quoted(v.message) + ")";
            } else if constexpr (std::is_same_v<V, UploadFailed>) {
                return "UploadFailed(" + quoted(v.message) + ")";
            } else if constexpr (std::is_same_v<V, JobFailed>) {
                return "JobFailed(" + quoted(v.message) + ")";
            } else if constexpr (std::is_same_v<V, JobTimeout>) {
                return "JobTimeout(" + std::to_string(v.seconds) + ")";
            } else {
                static_assert(std::is_same_v<V, ValidationError>);
                return "ValidationError(" + quoted(v.message) + ")";
            }
        },
        variant_);
}

}  // namespace vorn::cloud
