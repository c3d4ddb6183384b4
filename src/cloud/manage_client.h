// The client of the service's management operations: credentials, listing, reading and deleting
// hosted indexes, and the build jobs that create and change them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/cloud_error.h"
#include "cloud/manage_types.h"
#include "core/bytes.h"
#include "core/json_value.h"
#include "core/records.h"
#include "core/result.h"
#include "net/http.h"
#include "net/runtime.h"

namespace vorn::cloud {

/// Wait before every job status request.
inline constexpr std::chrono::seconds POLL_DELAY{2};
/// Polling gives up once this long has passed since it started.
inline constexpr std::chrono::seconds POLL_DEADLINE{1800};
/// Failed status requests in a row that end polling.
inline constexpr int MAX_CONSECUTIVE_POLL_FAILURES = 5;
/// Attempts of one payload upload.
inline constexpr int UPLOAD_ATTEMPTS = 3;
/// Pause after the first failed upload attempt; it doubles after each further one.
inline constexpr std::chrono::seconds FIRST_UPLOAD_PAUSE{1};
/// Limit on one upload request: payloads can be large and links slow.
inline constexpr std::chrono::seconds UPLOAD_TIMEOUT{1800};

/// Receives the progress of a build job after each successful status request.
using ProgressCallback = std::function<void(const JobProgress&)>;

/// The clock and the waits of build jobs: the real ones by default, replaceable from C++ so that
/// retry and polling tests run at once.
struct JobTimers {
    /// Waits on the runtime (net::sleep_for by default).
    std::function<net::Task<bool>(std::chrono::steady_clock::duration)> sleep;
    /// The monotonic clock of the polling deadline (steady_clock::now by default).
    std::function<std::chrono::steady_clock::time_point()> now;
    /// Limit on one upload request.
    std::chrono::milliseconds upload_timeout = UPLOAD_TIMEOUT;

    JobTimers();
};

/// Management operations of one project. Not changed once in use (set_timers comes before), so
/// concurrent tasks may share it; it must outlive the operations it runs.
class ManageClient {
  public:
    /// The default management endpoint. Without a client id a random UUID is used, the same for
    /// every request of this client.
    ManageClient(std::string project_id, std::string project_key,
                 std::optional<std::string> client_id);
    /// As above with `base_url` as the endpoint, used verbatim; `http` sets the time-outs of
    /// every request (tests shorten them).
    static ManageClient with_base_url(std::string project_id, std::string project_key,
                                      std::string base_url, std::optional<std::string> client_id,
                                      net::HttpClientOptions http = {});

    /// The envelope client: endpoint, credentials and client id.
    const CloudClient& cloud() const { return *cloud_; }
    /// Replaces the waits and the clock of build jobs (tests), before any operation runs.
    void set_timers(JobTimers timers) { timers_ = std::move(timers); }

    /// The service's verdict on the credentials ("validateCredentials"), also when negative.
    net::Task<Result<ValidateCredentialsResponse, CloudError>> validate_credentials() const;
    /// The project's indexes in the service's order ("listIndexes").
    net::Task<Result<std::vector<IndexInfo>, CloudError>> list_indexes() const;
    /// The description of one index ("getIndex").
    net::Task<Result<IndexInfo, CloudError>> get_index(std::string name) const;
    /// Documents of an index in the service's order, all or those `options` names ("getDocs").
    net::Task<Result<std::vector<DocumentInfo>, CloudError>> get_docs(
        std::string name, std::optional<GetDocumentsOptions> options = {}) const;
    /// Deletes an index ("deleteIndex"); the service's boolean as it answered.
    net::Task<Result<bool, CloudError>> delete_index(std::string name) const;
    /// The status of a build job ("getJobStatus").
    net::Task<Result<JobStatusResponse, CloudError>> get_job_status(std::string job_id) const;

    /// Creates an index from documents: checks their embeddings, uploads them as a bulk payload,
    /// starts the build and waits for it to end.
    net::Task<Result<MutationResult, CloudError>> create_index(
        std::string name, std::vector<DocumentInfo> docs, std::string model_id,
        ProgressCallback progress = {}) const;
    /// Adds (or, by default, upserts) documents through a build job and waits for it to end.
    net::Task<Result<MutationResult, CloudError>> add_docs(
        std::string name, std::vector<DocumentInfo> docs,
        std::optional<MutationOptions> options = {}, ProgressCallback progress = {}) const;
    /// Deletes documents by id through a build job and waits for it to end.
    net::Task<Result<MutationResult, CloudError>> delete_docs(std::string name,
                                                              std::vector<std::string> doc_ids,
                                                              ProgressCallback progress = {}) const;

  private:
    ManageClient(std::string base_url, std::string project_id, std::string project_key,
                 std::optional<std::string> client_id, net::HttpClientOptions http);

    /// make_request of the envelope client with `data` as the request's own keys.
    template <class T>
    net::Task<Result<T, CloudError>> request(std::string_view action, json::Object data = {}) const;
    /// Puts the payload at `url`, retrying failures that another attempt may cure.
    net::Task<Result<void, CloudError>> upload_with_retries(std::string url, Bytes payload) const;
    /// Asks for the job's status until it completes, fails or polling gives up.
    net::Task<Result<MutationResult, CloudError>> poll_job_until_complete(
        std::string job_id, std::string index_name, std::size_t doc_count,
        ProgressCallback progress) const;

    std::shared_ptr<const CloudClient> cloud_;
    /// A client of its own, so that long uploads share no connection with envelope requests.
    net::HttpClient upload_client_;
    JobTimers timers_;
};

template <class T>
net::Task<Result<T, CloudError>> ManageClient::request(std::string_view action,
                                                       json::Object data) const {
    return cloud_->make_request<T>(std::string(action), json::Node(std::move(data)));
}

}  // namespace vorn::cloud
