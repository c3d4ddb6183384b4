/*
 * Talks to the management service over HTTPS and downloads hosted index files. A POST envelope is
 * built in one of two ways: send_merged (used by make_request) merges caller data into a
 * json::Object, and to_json writes a fixed RequestBody for post_with_headers and fetch_for_index.
 * Every request passes through send_logged. Responses are then checked by validate_response_status
 * or validate_download_response, and decode_body turns the body into a record. Downloads are plain
 * GETs with no credentials, and download_limit caps their size.
 */
#include "cloud/cloud_client.h"

#include <limits>
#include <utility>

#include "core/json_decode.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/record_decoders.h"
#include "core/record_json.h"
#include "core/unicode_space.h"
#include "core/uuid.h"

namespace vorn::json {

// Maps the JSON keys "indexUrl" and "jsonUrl" onto IndexUrls, so json::read<IndexUrls> can decode
// getIndexUrl answers.
template <>
struct Record<cloud::IndexUrls> {
    static constexpr std::string_view NAME = "IndexUrls";
    static constexpr auto FIELDS = std::tuple{
        field("indexUrl", &cloud::IndexUrls::index_url),
        field("jsonUrl", &cloud::IndexUrls::json_url),
    };
};

// These explicit instantiations pair with the extern template declarations in the header, so other
// files reuse this one copy of each read.
template Result<bool, ReadError> read<bool>(std::string_view);
template Result<cloud::IndexUrls, ReadError> read<cloud::IndexUrls>(std::string_view);

}  // namespace vorn::json

namespace vorn::cloud {
namespace {

constexpr std::string_view LOG_TARGET = "vorn::cloud";

// Sends one request and leaves a debug record of what it was for and how it ended. The record
// names neither the URL (storage URLs carry signatures) nor any header (the project key).
net::Task<net::HttpResult> send_logged(const net::HttpClient& client, std::string what,
                                       net::HttpRequest request) {
    net::HttpResult result = co_await client.send(std::move(request));
    // The message holds only `what` plus either the transport error text or the status and body
    // length. For example, "getIndex: HTTP 200, 512 bytes".
    log::emit(log::Level::Debug, LOG_TARGET, [&] {
        if (!result) return what + ": " + result.error().display();
        return what + ": HTTP " + std::to_string(result->status) + ", " +
               std::to_string(result->body.size()) + " bytes";
    });
    co_return result;
}

// The range is inclusive and contains 204, so every caller rejects 204 before asking this.
bool is_success(int status) { return status >= 200 && status <= 299; }

// Every management POST carries both headers, and this is the only place the project key is put
// into a request.
std::vector<net::HttpHeader> envelope_headers(const std::string& project_key) {
    std::vector<net::HttpHeader> headers;
    headers.push_back(net::HttpHeader{"Content-Type", "application/json"});
    headers.push_back(net::HttpHeader{"X-Project-Key", project_key});
    return headers;
}

CloudError request_failed(net::HttpError error) {
    return CloudError::RequestFailed{std::move(error)};
}

// Caps the answer at MAX_ANSWER_SIZE (64 << 20 = 67108864 bytes).
net::HttpRequest envelope_request(const std::string& base_url, const std::string& project_key,
                                  std::string body) {
    net::HttpRequest request;
    request.method = net::HttpMethod::Post;
    request.url = base_url;
    request.headers = envelope_headers(project_key);
    request.body = std::move(body);
    request.max_body_size = MAX_ANSWER_SIZE;
    return request;
}

}  // namespace

// Joins the two parts as "context: description", for example "Failed to parse IndexInfo: error
// decoding response body: …", and wraps the result as InvalidResponse.
CloudError detail::parse_failure(std::string_view context, std::string_view description) {
    std::string message(context);
    message += ": ";
    message += description;
    return CloudError::InvalidResponse{std::move(message)};
}

// Keys are written in a fixed order: action, projectId, indexName if set, clientId if set, then
// sdkVersion.
std::string to_json(const RequestBody& body) {
    json::Writer out;
    out.begin_object();
    out.key("action");
    out.string(body.action);
    out.key("projectId");
    out.string(body.project_id);
    if (body.index_name) {
        out.key("indexName");
        out.string(*body.index_name);
    }
    if (body.client_id) {
        out.key("clientId");
        out.string(*body.client_id);
    }
    out.key("sdkVersion");
    out.string(body.sdk_version);
    out.end_object();
    return out.take();
}

// validate_response_status compares against the literal "Unknown error" to tell an unreadable 404
// body from a real message.
std::string get_response_text(const net::HttpResponse& response) {
    Result<std::string, net::HttpError> text = response.text();
    return text ? std::move(*text) : std::string("Unknown error");
}

Result<net::HttpResponse, CloudError> validate_response_status(
    net::HttpResponse response, const std::optional<std::string>& index_name) {
    const int status = response.status;
    // Checked first, so a 401 or 403 is reported as an authentication failure even when an index
    // name is given. It comes out as InvalidResponse that carries the status text and body.
    if (status == 401 || status == 403) {
        return Unexpected{CloudError::InvalidResponse{"Authentication failed (HTTP " +
                                                      net::status_text(status) +
                                                      "): " + get_response_text(response)}};
    }
    // Only callers that name an index get IndexNotFound; send_merged passes nullopt, so its 404s
    // fall through to the generic HTTP error. For example, index "docs" with body "no such index"
    // gives "docs (no such index)", while an empty or unreadable body gives just "docs".
    if (index_name && status == 404) {
        const std::string text = get_response_text(response);
        if (text.empty() || text == "Unknown error") {
            return Unexpected{CloudError::IndexNotFound{*index_name}};
        }
        return Unexpected{CloudError::IndexNotFound{*index_name + " (" +
                                                    std::string(trim_white_space(text)) + ")"}};
    }
    // Must come before is_success: 204 is inside 2xx but has no body for decode_body to read.
    if (status == 204) {
        return Unexpected{
            CloudError::InvalidResponse{"HTTP 204: No Content - expected JSON response body"}};
    }
    if (is_success(status)) return response;
    return Unexpected{CloudError::InvalidResponse{"HTTP " + net::status_text(status) + ": " +
                                                  get_response_text(response)}};
}

// Unlike the service check, this has no authentication or 404 cases; every failure becomes
// InvalidResponse prefixed with `context`.
Result<net::HttpResponse, CloudError> validate_download_response(net::HttpResponse response,
                                                                 std::string_view context) {
    const int status = response.status;
    if (status == 204) {
        return Unexpected{
            CloudError::InvalidResponse{std::string(context) + " - HTTP 204: No Content"}};
    }
    if (is_success(status)) return response;
    return Unexpected{CloudError::InvalidResponse{std::string(context) + " - HTTP " +
                                                  net::status_text(status) + ": " +
                                                  get_response_text(response)}};
}

CloudClient::CloudClient(std::string project_id, std::string project_key)
    : CloudClient(cloud_api_manage_url(), std::move(project_id), std::move(project_key),
                  std::nullopt, net::HttpClient()) {}

CloudClient::CloudClient(std::string base_url, std::string project_id, std::string project_key,
                         std::optional<std::string> client_id, net::HttpClient http_client)
    : base_url(std::move(base_url)),
      project_id(std::move(project_id)),
      project_key(std::move(project_key)),
      client_id(std::move(client_id)),
      http_client(std::move(http_client)) {}

// Unlike the two-argument constructor, a missing client_id is filled with uuid_v4(), so clients
// built here always send "clientId".
std::shared_ptr<const CloudClient> new_client(std::string project_id, std::string project_key,
                                              std::optional<std::string> base_url,
                                              std::optional<std::string> client_id,
                                              net::HttpClientOptions http) {
    return std::make_shared<const CloudClient>(
        base_url ? std::move(*base_url) : cloud_api_manage_url(), std::move(project_id),
        std::move(project_key), client_id ? std::move(*client_id) : uuid_v4(),
        net::HttpClient(std::move(http)));
}

// The base keys are inserted first. The caller's members follow with insert_or_assign, so a data
// key such as "action" overwrites the base value. Data that is not an object is silently ignored.
net::Task<Result<net::HttpResponse, CloudError>> CloudClient::send_merged(
    std::string action, std::optional<json::Node> data) const {
    json::Object envelope;
    envelope.insert_or_assign("action", json::Node(action));
    envelope.insert_or_assign("projectId", json::Node(project_id));
    envelope.insert_or_assign("sdkVersion", json::Node(SDK_VERSION_NUMBER));
    if (client_id) envelope.insert_or_assign("clientId", json::Node(*client_id));
    if (data) {
        if (json::Object* members = data->object()) {
            for (auto& [key, value] : *members) envelope.insert_or_assign(key, std::move(value));
        }
    }
    net::HttpRequest request =
        envelope_request(base_url, project_key, json::to_json(json::Node(std::move(envelope))));
    net::HttpResult response = co_await send_logged(http_client, action, std::move(request));
    // Transport failures become RequestFailed. Status is checked with no index name, so a 404 here
    // is a generic InvalidResponse.
    if (!response) co_return Unexpected{request_failed(std::move(response).error())};
    co_return validate_response_status(std::move(*response), std::nullopt);
}

// The status is not checked here; fetch_for_index checks it after the call.
net::Task<Result<net::HttpResponse, CloudError>> CloudClient::post_with_headers(
    RequestBody body) const {
    net::HttpRequest request = envelope_request(base_url, project_key, to_json(body));
    net::HttpResult response = co_await send_logged(http_client, body.action, std::move(request));
    if (!response) co_return Unexpected{request_failed(std::move(response).error())};
    co_return std::move(*response);
}

template <class T>
net::Task<Result<T, CloudError>> CloudClient::fetch_for_index(std::string action,
                                                              std::string index_name,
                                                              std::string context) const {
    RequestBody body;
    body.action = std::move(action);
    body.project_id = project_id;
    body.index_name = index_name;
    body.client_id = client_id;
    Result<net::HttpResponse, CloudError> response = co_await post_with_headers(std::move(body));
    if (!response) co_return Unexpected{std::move(response).error()};
    // Passing index_name turns a 404 into IndexNotFound with the index's name.
    response = validate_response_status(std::move(*response), index_name);
    if (!response) co_return Unexpected{std::move(response).error()};
    co_return decode_body<T>(*response, context);
}

net::Task<Result<IndexInfo, CloudError>> CloudClient::get_index_info(std::string index_name) const {
    return fetch_for_index<IndexInfo>("getIndex", std::move(index_name),
                                      "Failed to parse IndexInfo");
}

net::Task<Result<IndexUrls, CloudError>> CloudClient::get_index_urls(std::string index_name) const {
    return fetch_for_index<IndexUrls>("getIndexUrl", std::move(index_name),
                                      "Failed to parse IndexUrls");
}

namespace {

// No headers are set, so the project key never reaches storage hosts or their redirect targets.
net::HttpRequest download_request(std::string url, std::uint64_t max_size) {
    net::HttpRequest request;
    request.method = net::HttpMethod::Get;
    request.url = std::move(url);
    // Storage may answer with a redirect; no credentials travel with these requests.
    request.follow_redirects = true;
    request.max_body_size = max_size;
    return request;
}

}  // namespace

// For example, 100 documents give 67108864 + 100 × 1048576 = 171966464 bytes. With no count, the
// limit is the fixed 4 << 30.
std::uint64_t download_limit(std::optional<std::uint64_t> doc_count) {
    if (!doc_count) return MAX_DOWNLOAD_WITHOUT_COUNT;
    constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
    // Checks the count against (MAX − base) / per-document before multiplying. A count that large
    // would overflow, so the limit saturates at the uint64 maximum.
    if (*doc_count > (MOST - DOWNLOAD_BASE_ALLOWANCE) / DOWNLOAD_ALLOWANCE_PER_DOCUMENT)
        return MOST;
    return DOWNLOAD_BASE_ALLOWANCE + *doc_count * DOWNLOAD_ALLOWANCE_PER_DOCUMENT;
}

net::Task<Result<Bytes, CloudError>> CloudClient::download_index_binary(
    std::string url, std::uint64_t max_size) const {
    constexpr std::string_view CONTEXT = "Failed to download index binary";
    net::HttpRequest request = download_request(std::move(url), max_size);
    net::HttpResult response =
        co_await send_logged(http_client, "index file download", std::move(request));
    if (!response) co_return Unexpected{request_failed(std::move(response).error())};
    // Failures map three ways: transport errors become RequestFailed, a bad status becomes
    // InvalidResponse with CONTEXT, and an unreadable body goes through parse_failure under the
    // same CONTEXT.
    Result<net::HttpResponse, CloudError> checked =
        validate_download_response(std::move(*response), CONTEXT);
    if (!checked) co_return Unexpected{std::move(checked).error()};
    Result<std::string_view, net::HttpError> bytes = checked->bytes();
    if (!bytes) co_return Unexpected{detail::parse_failure(CONTEXT, bytes.error().display())};
    // Copies the body into its own Bytes, so the result no longer depends on the response.
    co_return Bytes(bytes->begin(), bytes->end());
}

net::Task<Result<std::vector<DocumentInfo>, CloudError>> CloudClient::download_documents(
    std::string url, std::uint64_t max_size) const {
    net::HttpRequest request = download_request(std::move(url), max_size);
    net::HttpResult response =
        co_await send_logged(http_client, "documents download", std::move(request));
    if (!response) co_return Unexpected{request_failed(std::move(response).error())};
    Result<net::HttpResponse, CloudError> checked =
        validate_download_response(std::move(*response), "Failed to download documents");
    if (!checked) co_return Unexpected{std::move(checked).error()};
    // Decodes the whole body as a JSON array of DocumentInfo; a decode error is reported with
    // "Failed to parse documents".
    co_return decode_body<std::vector<DocumentInfo>>(*checked, "Failed to parse documents");
}

}  // namespace vorn::cloud
