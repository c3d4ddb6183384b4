// Internal to src/net: how libcurl's result codes become HTTP errors, exposed for their tests.
#pragma once

#include <curl/curl.h>

#include "net/http.h"

namespace vorn::net {

/// The kind of failure a libcurl result code stands for; never a kind with a fixed text, so that
/// every libcurl failure shows libcurl's own description.
HttpError::Kind kind_of(CURLcode code);

/// The error of a failed libcurl call: the kind of `code` and the text of `error_buffer` when it
/// holds any (its line ends trimmed), else the standard text of `code`.
HttpError curl_failure(CURLcode code, const char* error_buffer);

}  // namespace vorn::net
