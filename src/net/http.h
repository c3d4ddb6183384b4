// HTTP(S) client: requests run on one transfer thread per client and their responses come back
// to the awaiting task, so no thread is blocked per request.
//
// Fork: a client's transfer thread does not exist in a forked child. There, requests fail at
// once and the last copy of the client leaves the parent's connections and thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "net/runtime.h"

namespace vorn::net {

/// Why a request or the reading of a response failed.
struct HttpError {
    enum class Kind {
        /// A header name that is not an HTTP token; `detail` is the name.
        InvalidHeaderName,
        /// A header value that could end the line; `detail` is the header's name, never its value.
        InvalidHeaderValue,
        /// A malformed URL, or one of a scheme other than http and https.
        InvalidUrl,
        /// The host or proxy name could not be resolved.
        Resolve,
        /// No connection: refused, unreachable, or the proxy failed.
        Connect,
        /// The TLS handshake failed or the peer's certificate was not trusted.
        Tls,
        /// The request's time limit passed, or the connection stalled (see HttpClientOptions).
        Timeout,
        /// The request could not be sent.
        Send,
        /// The answer broke off, or none came.
        Receive,
        /// The answer was not valid HTTP, or redirected too often.
        Protocol,
        /// The response's head, or its body, passed the limit on its size; `detail` says which.
        TooLarge,
        /// A failure on this side: memory, handles, options, or the request's own bytes.
        Local,
        /// The awaiting task was cancelled.
        Cancelled,
        /// The client shut down with the request still pending.
        ClientClosed,
        /// The client was used in a child forked after its transfer thread started.
        ForkedChild,
        /// Any other failure that libcurl reports.
        Other,
    };

    explicit HttpError(Kind kind, std::string detail = {})
        : kind(kind), detail(std::move(detail)) {}

    Kind kind;
    /// The description behind display(): libcurl's text for its failures, the text of a set-up
    /// failure, the header's name for an invalid header; empty for kinds with a fixed text.
    std::string detail;
    /// True when the response's head arrived and its body was cut short.
    bool in_body = false;

    /// The text a caller sees, e.g. "Couldn't connect to server" or "request cancelled".
    std::string display() const;

    bool operator==(const HttpError&) const = default;
};

enum class HttpMethod { Get, Post, Put };

struct HttpHeader {
    std::string name;
    std::string value;
};

/// One request. Its headers are sent in order after the client's own (Host, Content-Length...).
struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<HttpHeader> headers;
    /// The bytes sent by POST and PUT.
    std::string body;
    /// Limit on the whole request, connection to last byte; none by default.
    std::optional<std::chrono::milliseconds> timeout;
    /// Follow redirects (to http or https URLs only). Off by default: headers would go along.
    bool follow_redirects = false;
    /// The largest body accepted: a longer one, declared by Content-Length or as it arrives,
    /// ends the transfer at once with a TooLarge body error. None by default.
    std::optional<std::uint64_t> max_body_size;
};

/// A response whose head arrived. The body is complete unless `body_error` says why it is not.
struct HttpResponse {
    int status = 0;
    /// The Content-Type header, empty when there is none.
    std::string content_type;
    std::string body;
    std::optional<HttpError> body_error;

    /// The whole body, or the error that cut it short.
    Result<std::string_view, HttpError> bytes() const;
    /// The whole body decoded by the charset of its Content-Type (UTF-8 when none), invalid
    /// sequences replaced by U+FFFD; or the error that cut the body short.
    Result<std::string, HttpError> text() const;
};

/// The outcome of one request: a response (any status), or no response at all.
using HttpResult = Result<HttpResponse, HttpError>;

/// Limit on setting up a connection, TLS handshake included.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{30'000};
/// A transfer that moves less than one byte per second over this long is aborted.
inline constexpr std::chrono::seconds STALL_TIMEOUT{120};

struct HttpClientOptions {
    /// Limit on every request that sets none of its own; none by default.
    std::optional<std::chrono::milliseconds> timeout;
    /// Limit on each connection's set-up, redirects included.
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    /// A dead or stalled server ends every transfer after this long without a byte in either
    /// direction (libcurl measures it in whole seconds), while a slow transfer that progresses
    /// runs on.
    std::chrono::seconds stall_timeout = STALL_TIMEOUT;
    /// For tests only: a PEM file of CA certificates that replaces the system store.
    /// Certificates and host names are always verified.
    std::string ca_file_for_tests;
};

namespace detail {
class HttpEngine;
}

/// A handle to one client; copies share its transfer thread and connections.
class HttpClient {
  public:
    HttpClient();
    explicit HttpClient(HttpClientOptions options);

    /// Sends the request and waits for its response without blocking a thread. Cancelling the
    /// awaiting task aborts the transfer and yields an error.
    Task<HttpResult> send(HttpRequest request) const;

  private:
    std::shared_ptr<detail::HttpEngine> engine_;
};

/// The standard reason phrase of a status code ("Not Found" for 404), or empty for a code that
/// has none.
std::string_view reason_phrase(int status);

/// "{code} {reason phrase}", or "{code} <unknown status code>" for a code without a phrase.
std::string status_text(int status);

/// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_of(std::string_view content_type);

/// `bytes` decoded from `charset` (UTF-8 when empty or unknown) into UTF-8, with U+FFFD for each
/// invalid sequence.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace vorn::net
