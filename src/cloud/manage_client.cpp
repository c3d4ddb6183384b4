/*
 * Implements the management operations on a shared CloudClient, built by new_client, plus a
 * separate HTTP client for uploads built from the same options. Each operation puts its parameters
 * into a json::Object and passes the action name and that object to request<T>, which yields the
 * decoded answer as a task. JobTimers supplies the sleep and clock functions, which default to the
 * runtime's sleep and the steady clock.
 */
#include "cloud/manage_client.h"

#include <utility>

#include "core/endpoints.h"
#include "core/record_json.h"

namespace vorn::cloud {

// The defaults are net::sleep_for and steady_clock::now; both can be replaced as a pair with other
// callables.
JobTimers::JobTimers()
    : sleep([](std::chrono::steady_clock::duration duration) { return net::sleep_for(duration); }),
      now([] { return std::chrono::steady_clock::now(); }) {}

// Uses the default management endpoint and default HTTP options, and passes client_id through to
// new_client.
ManageClient::ManageClient(std::string project_id, std::string project_key,
                           std::optional<std::string> client_id)
    : ManageClient(cloud_api_manage_url(), std::move(project_id), std::move(project_key),
                   std::move(client_id), net::HttpClientOptions{}) {}

// The cloud client and the upload client receive the same HTTP options.
ManageClient::ManageClient(std::string base_url, std::string project_id, std::string project_key,
                           std::optional<std::string> client_id, net::HttpClientOptions http)
    : cloud_(new_client(std::move(project_id), std::move(project_key), std::move(base_url),
                        std::move(client_id), http)),
      upload_client_(std::move(http)) {}

// A named alternative to the five-argument constructor. It takes base_url third but passes it
// first.
ManageClient ManageClient::with_base_url(std::string project_id, std::string project_key,
                                         std::string base_url, std::optional<std::string> client_id,
                                         net::HttpClientOptions http) {
    return ManageClient(std::move(base_url), std::move(project_id), std::move(project_key),
                        std::move(client_id), std::move(http));
}

net::Task<Result<ValidateCredentialsResponse, CloudError>> ManageClient::validate_credentials()
    const {
    return request<ValidateCredentialsResponse>("validateCredentials");
}

net::Task<Result<std::vector<IndexInfo>, CloudError>> ManageClient::list_indexes() const {
    return request<std::vector<IndexInfo>>("listIndexes");
}

net::Task<Result<IndexInfo, CloudError>> ManageClient::get_index(std::string name) const {
    json::Object data;
    data.emplace("indexName", std::move(name));
    return request<IndexInfo>("getIndex", std::move(data));
}

net::Task<Result<std::vector<DocumentInfo>, CloudError>> ManageClient::get_docs(
    std::string name, std::optional<GetDocumentsOptions> options) const {
    json::Object data;
    data.emplace("indexName", std::move(name));
    // The options are serialized to JSON on their own and embedded as raw JSON under "options";
    // without options, the key is left out.
    if (options) data.emplace("options", json::RawJson{json::to_json(*options)});
    return request<std::vector<DocumentInfo>>("getDocs", std::move(data));
}

net::Task<Result<bool, CloudError>> ManageClient::delete_index(std::string name) const {
    json::Object data;
    data.emplace("indexName", std::move(name));
    // The answer is decoded as a bare JSON boolean through the read<bool> instantiation.
    return request<bool>("deleteIndex", std::move(data));
}

net::Task<Result<JobStatusResponse, CloudError>> ManageClient::get_job_status(
    std::string job_id) const {
    json::Object data;
    data.emplace("jobId", std::move(job_id));
    return request<JobStatusResponse>("getJobStatus", std::move(data));
}

}  // namespace vorn::cloud
