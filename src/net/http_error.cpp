// The HTTP client's error texts and the one mapping of libcurl's result codes.
#include <string>
#include <utility>

#include "net/http_internal.h"

namespace vorn::net {

// Fixed wording covers the header, cancellation, closing and fork kinds; each other kind named
// below shows `detail` as given, which for libcurl failures is the text curl_failure built. For
// example, InvalidHeaderName with detail `X Y` reads `invalid header name 'X Y'`. If `kind` holds
// a value that no case names, `text` stays empty.
std::string HttpError::display() const {
    std::string text;
    switch (kind) {
        case Kind::InvalidHeaderName:
            text = "invalid header name '" + detail + "'";
            break;
        case Kind::InvalidHeaderValue:
            text = "invalid value for header '" + detail + "'";
            break;
        case Kind::Cancelled:
            text = "request cancelled";
            break;
        case Kind::ClientClosed:
            text = "HTTP client closed";
            break;
        case Kind::ForkedChild:
            text = "HTTP client cannot be used in a forked child process";
            break;
        case Kind::InvalidUrl:
        case Kind::Resolve:
        case Kind::Connect:
        case Kind::Tls:
        case Kind::Timeout:
        case Kind::Send:
        case Kind::Receive:
        case Kind::Protocol:
        case Kind::TooLarge:
        case Kind::Local:
        case Kind::Other:
            text = detail;
            break;
    }
    // A failure met while the body was being read gets a prefix, so a Timeout with detail `t`
    // reads `error reading response body: t`.
    return in_body ? "error reading response body: " + text : text;
}

// Several codes share each kind, so callers can branch on the kind without knowing libcurl's
// codes. Proxy name lookups count as Resolve, and other proxy failures count as Connect.
HttpError::Kind kind_of(CURLcode code) {
    using Kind = HttpError::Kind;
    // The mapping is total: any code not listed falls to Other, so every CURLcode gets a kind.
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return Kind::InvalidUrl;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return Kind::Resolve;
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
        case CURLE_INTERFACE_FAILED:
        case CURLE_NO_CONNECTION_AVAILABLE:
            return Kind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return Kind::Tls;
        case CURLE_OPERATION_TIMEDOUT:
            return Kind::Timeout;
        case CURLE_SEND_ERROR:
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_UPLOAD_FAILED:
            return Kind::Send;
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return Kind::Receive;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_CHUNK_FAILED:
            return Kind::Protocol;
        // Refusals of this side: the write and read callbacks (out of memory while storing the
        // body, the upload's bytes), and options or handles libcurl would not take.
        case CURLE_FAILED_INIT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_SETOPT_OPTION_SYNTAX:
        case CURLE_RECURSIVE_API_CALL:
            return Kind::Local;
        default:
            // Codes of other protocols, obsolete ones and those of later libcurl versions.
            return Kind::Other;
    }
}

HttpError curl_failure(CURLcode code, const char* error_buffer) {
    // The error buffer is preferred whenever it is non-null and non-empty, because it is specific
    // to the failed transfer. Otherwise the fixed text for the code from curl_easy_strerror is
    // used.
    std::string text = error_buffer != nullptr && error_buffer[0] != '\0'
                           ? std::string(error_buffer)
                           : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Any trailing CR or LF characters are dropped first, so `msg\r\n` becomes `msg` and the text
    // fits inside display()'s one-line messages.
    return HttpError{kind_of(code), std::move(text)};
}

}  // namespace vorn::net
