// The service client: request envelopes, status rules and index download.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_error.h"
#include "core/bytes.h"
#include "core/endpoints.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/records.h"
#include "core/result.h"
#include "core/version.h"
#include "net/http.h"
#include "net/runtime.h"

namespace vorn::cloud {

/// The largest answer to a management request; a longer one fails as unreadable.
inline constexpr std::uint64_t MAX_ANSWER_SIZE = std::uint64_t{64} << 20;
/// What a download of either file of a hosted index may take besides its documents: container
/// header, framing, and margin.
inline constexpr std::uint64_t DOWNLOAD_BASE_ALLOWANCE = std::uint64_t{64} << 20;
/// What a download may take per document the service counts: a vector of 16384 components
/// written out as JSON text (up to 24 bytes each) with room to spare for text and metadata.
inline constexpr std::uint64_t DOWNLOAD_ALLOWANCE_PER_DOCUMENT = std::uint64_t{1} << 20;
/// The limit on a download when the service gave no document count.
inline constexpr std::uint64_t MAX_DOWNLOAD_WITHOUT_COUNT = std::uint64_t{4} << 30;

/// The limit on each file of a hosted index of `doc_count` documents (saturating), or
/// MAX_DOWNLOAD_WITHOUT_COUNT without a count.
std::uint64_t download_limit(std::optional<std::uint64_t> doc_count);

/// The fixed envelope of the index download requests.
struct RequestBody {
    std::string action;
    std::string project_id;
    std::optional<std::string> index_name;
    std::optional<std::string> client_id;
    std::string sdk_version = std::string(SDK_VERSION_NUMBER);
};

/// Compact JSON with the keys in field order; absent "indexName" and "clientId" left out.
std::string to_json(const RequestBody& body);

/// Where an index's two files can be downloaded.
struct IndexUrls {
    std::string index_url;
    std::string json_url;
};

/// Checks the status of a service response: the response itself when it is a 2xx other than
/// 204, else the error it stands for. A 404 is IndexNotFound only when `index_name` is given.
Result<net::HttpResponse, CloudError> validate_response_status(
    net::HttpResponse response, const std::optional<std::string>& index_name);

/// The status check of a download: 2xx other than 204, else InvalidResponse with `context`.
Result<net::HttpResponse, CloudError> validate_download_response(net::HttpResponse response,
                                                                 std::string_view context);

/// The body decoded as text, or "Unknown error" when it could not be read.
std::string get_response_text(const net::HttpResponse& response);

/// The whole body decoded as one JSON value of type T, or InvalidResponse "{context}: …".
/// json::read<T> must be instantiated somewhere (see record_json.h).
template <class T>
Result<T, CloudError> decode_body(const net::HttpResponse& response, std::string_view context);

/// Endpoint, credentials and the HTTPS client of a project. Treat it as immutable once built
/// and share it (std::shared_ptr<const CloudClient>); it must outlive the operations it runs.
/// The project key travels only in the X-Project-Key header, never in a body, error or log.
struct CloudClient {
    std::string base_url;
    std::string project_id;
    std::string project_key;
    std::optional<std::string> client_id;
    net::HttpClient http_client;

    /// The default management endpoint, no client id and a fresh HTTPS client.
    CloudClient(std::string project_id, std::string project_key);
    CloudClient(std::string base_url, std::string project_id, std::string project_key,
                std::optional<std::string> client_id, net::HttpClient http_client);

    /// POSTs the merged envelope ("action", "projectId", "sdkVersion", "clientId" when set,
    /// then the members of `data` when it is an object, all sorted by key) and decodes the
    /// answer as a T.
    template <class T>
    net::Task<Result<T, CloudError>> make_request(std::string action,
                                                  std::optional<json::Node> data = {}) const;

    /// POSTs the fixed envelope and returns the response whatever its status.
    net::Task<Result<net::HttpResponse, CloudError>> post_with_headers(RequestBody body) const;

    /// The description of a hosted index ("getIndex").
    net::Task<Result<IndexInfo, CloudError>> get_index_info(std::string index_name) const;
    /// The download URLs of a hosted index ("getIndexUrl").
    net::Task<Result<IndexUrls, CloudError>> get_index_urls(std::string index_name) const;
    /// The bytes of the binary index file behind `url` (no credentials sent); a file of more
    /// than `max_size` bytes is refused.
    net::Task<Result<Bytes, CloudError>> download_index_binary(
        std::string url, std::uint64_t max_size = MAX_DOWNLOAD_WITHOUT_COUNT) const;
    /// The documents list behind `url`, in file order (no credentials sent); a file of more than
    /// `max_size` bytes is refused.
    net::Task<Result<std::vector<DocumentInfo>, CloudError>> download_documents(
        std::string url, std::uint64_t max_size = MAX_DOWNLOAD_WITHOUT_COUNT) const;

  private:
    net::Task<Result<net::HttpResponse, CloudError>> send_merged(
        std::string action, std::optional<json::Node> data) const;
    /// Sends the fixed envelope of `action` for an index and decodes the answer as a T.
    template <class T>
    net::Task<Result<T, CloudError>> fetch_for_index(std::string action, std::string index_name,
                                                     std::string context) const;
};

/// The client of an owner of its own link to the service (ManageClient, IndexManager,
/// SessionIndex): `base_url`, or the default management endpoint without one; `client_id`, or a
/// new random UUID without one; and an HTTPS client of its own with `http` options.
std::shared_ptr<const CloudClient> new_client(std::string project_id, std::string project_key,
                                              std::optional<std::string> base_url,
                                              std::optional<std::string> client_id,
                                              net::HttpClientOptions http = {});

}  // namespace vorn::cloud

namespace vorn::json {
extern template Result<bool, ReadError> read<bool>(std::string_view);
extern template Result<cloud::IndexUrls, ReadError> read<cloud::IndexUrls>(std::string_view);
}  // namespace vorn::json

namespace vorn::cloud {

namespace detail {
CloudError parse_failure(std::string_view context, std::string_view description);
}  // namespace detail

template <class T>
Result<T, CloudError> decode_body(const net::HttpResponse& response, std::string_view context) {
    Result<std::string_view, net::HttpError> bytes = response.bytes();
    if (!bytes) return Unexpected{detail::parse_failure(context, bytes.error().display())};
    Result<T, json::ReadError> value = json::read<T>(*bytes);
    if (!value) {
        return Unexpected{detail::parse_failure(
            context, "error decoding response body: " + value.error().message)};
    }
    return std::move(*value);
}

template <class T>
net::Task<Result<T, CloudError>> CloudClient::make_request(std::string action,
                                                           std::optional<json::Node> data) const {
    Result<net::HttpResponse, CloudError> response = co_await send_merged(action, std::move(data));
    if (!response) co_return Unexpected{std::move(response).error()};
    co_return decode_body<T>(*response, "Failed to parse response for '" + action + "'");
}

}  // namespace vorn::cloud
