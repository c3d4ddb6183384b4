// The one error type of the service client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "net/http.h"

namespace vorn::cloud {

/// The debug form of a text: in double quotes, with quotes, backslashes and control characters
/// escaped.
std::string quoted(std::string_view text);

/// A failed service operation: the variant says what went wrong, the payload the details.
class CloudError {
  public:
    /// No response arrived: connection, TLS or protocol failure, or a request that could not
    /// be formed.
    struct RequestFailed {
        net::HttpError error;
        bool operator==(const RequestFailed&) const = default;
    };
    struct IndexNotFound {
        std::string message;
        bool operator==(const IndexNotFound&) const = default;
    };
    struct AuthenticationFailed {
        bool operator==(const AuthenticationFailed&) const = default;
    };
    struct InvalidResponse {
        std::string message;
        bool operator==(const InvalidResponse&) const = default;
    };
    struct UploadFailed {
        std::string message;
        bool operator==(const UploadFailed&) const = default;
    };
    struct JobFailed {
        std::string message;
        bool operator==(const JobFailed&) const = default;
    };
    struct JobTimeout {
        std::uint64_t seconds = 0;
        bool operator==(const JobTimeout&) const = default;
    };
    struct ValidationError {
        std::string message;
        bool operator==(const ValidationError&) const = default;
    };

    using Variant =
        std::variant<RequestFailed, IndexNotFound, AuthenticationFailed, InvalidResponse,
                     UploadFailed, JobFailed, JobTimeout, ValidationError>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    CloudError(V&& variant) : variant_(std::forward<V>(variant)) {}

    const Variant& variant() const { return variant_; }

    /// The text a caller sees, e.g. "Invalid response: HTTP 500 Internal Server Error: oops".
    std::string display() const;
    /// The variant's name with its payload's debug form: InvalidResponse("oops").
    std::string debug() const;

    bool operator==(const CloudError&) const = default;

  private:
    Variant variant_;
};

}  // namespace vorn::cloud
