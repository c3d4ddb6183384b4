// The operations that change hosted indexes through build jobs, the payload upload and the
// polling that follows a job to its end.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "cloud/build_jobs_internal.h"
#include "cloud/bulk_payload.h"
#include "cloud/manage_client.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/record_json.h"

namespace vorn::cloud {

// An empty list has embedded == 0, so it yields 0 unless the model is "custom", which is refused
// even with no documents.
Result<std::size_t, CloudError> resolve_embedding_dimension(const std::vector<DocumentInfo>& docs,
                                                            std::string_view model_id) {
    std::size_t embedded = 0;
    for (const DocumentInfo& doc : docs) embedded += doc.embedding.has_value();
    // For example, three documents of which two carry embeddings fail here; all three or none
    // pass.
    if (embedded > 0 && embedded < docs.size()) {
        return Unexpected{CloudError::ValidationError{
            "Mixed embeddings: either all documents must have embeddings or none"}};
    }
    if (embedded == 0) {
        if (model_id == "custom") {
            return Unexpected{CloudError::ValidationError{
                "Model 'custom' requires all documents to have embeddings"}};
        }
        return std::size_t{0};
    }
    // Every document has an embedding at this point, so each dereference is valid. The first one
    // sets the length the rest must match.
    const std::size_t dimension = docs.front().embedding->size();
    for (const DocumentInfo& doc : docs) {
        if (doc.embedding->size() != dimension) {
            return Unexpected{CloudError::ValidationError{
                "Inconsistent embedding dimensions: expected " + std::to_string(dimension) +
                ", got " + std::to_string(doc.embedding->size()) + " in doc '" + doc.id + "'"}};
        }
    }
    return dimension;
}

std::string add_docs_json(const std::vector<DocumentInfo>& docs) {
    json::Writer out;
    out.begin_array();
    for (const DocumentInfo& doc : docs) {
        std::optional<std::span<const float>> embedding;
        // The span views the stored floats instead of copying them. A document without an
        // embedding passes nullopt and gets no "embedding" key.
        if (doc.embedding) embedding = std::span<const float>(*doc.embedding);
        json::write_document_object(out, doc, embedding, json::AbsentMetadata::Omitted);
    }
    out.end_array();
    return out.take();
}

namespace {

/// Why one upload attempt failed, and whether another attempt may help.
struct UploadFailure {
    std::string message;
    // Read by upload_with_retries to choose between another attempt and an immediate error.
    bool retryable = false;
};

// Sends one PUT of the payload as an opaque body with its own timeout. A transport error is
// retryable and any 2xx succeeds. Any other status fails with its status text and response body.
net::Task<Result<void, UploadFailure>> try_upload(const net::HttpClient& client, std::string url,
                                                  const Bytes& payload,
                                                  std::chrono::milliseconds timeout) {
    net::HttpRequest request;
    request.method = net::HttpMethod::Put;
    request.url = std::move(url);
    request.headers.push_back(net::HttpHeader{"Content-Type", "application/octet-stream"});
    // The request holds its own copy of the payload bytes, so each attempt builds a fresh body
    // from the unchanged payload.
    request.body.assign(payload.begin(), payload.end());
    request.timeout = timeout;
    net::HttpResult response = co_await client.send(std::move(request));
    if (!response) {
        UploadFailure failure;
        failure.message = response.error().display();
        failure.retryable = true;
        co_return Unexpected{std::move(failure)};
    }
    const int status = response->status;
    if (status >= 200 && status <= 299) co_return Result<void, UploadFailure>();
    Result<std::string, net::HttpError> text = response->text();
    UploadFailure failure;
    failure.message = "HTTP " + net::status_text(status) + ": " +
                      (text ? std::move(*text) : std::string("failed to read response body"));
    // A refusal of the request itself (expired URL, bad signature) will not change on retry.
    failure.retryable = status < 400 || status > 499;
    co_return Unexpected{std::move(failure)};
}

}  // namespace

// Tries up to UPLOAD_ATTEMPTS times. A non-retryable failure returns at once with its own message;
// after the last retryable failure the error carries the last message.
net::Task<Result<void, CloudError>> ManageClient::upload_with_retries(std::string url,
                                                                      Bytes payload) const {
    std::string last_message;
    for (int attempt = 0; attempt < UPLOAD_ATTEMPTS; ++attempt) {
        Result<void, UploadFailure> outcome =
            co_await try_upload(upload_client_, url, payload, timers_.upload_timeout);
        if (outcome) co_return Result<void, CloudError>();
        if (!outcome.error().retryable) {
            co_return Unexpected{CloudError(CloudError::UploadFailed{outcome.error().message})};
        }
        last_message = std::move(outcome.error().message);
        if (attempt + 1 < UPLOAD_ATTEMPTS) {
            // Exponential backoff: the wait is FIRST_UPLOAD_PAUSE after attempt 0, twice that
            // after attempt 1 and four times that after attempt 2. No pause follows the final
            // attempt.
            const std::chrono::steady_clock::duration pause = FIRST_UPLOAD_PAUSE * (1 << attempt);
            log::emit(log::Level::Warn, "vorn::cloud::manage", [&] {
                return "Upload attempt " + std::to_string(attempt + 1) + " of " +
                       std::to_string(UPLOAD_ATTEMPTS) + " failed, retrying: " + last_message;
            });
            co_await timers_.sleep(pause);
        }
    }
    co_return Unexpected{CloudError(CloudError::UploadFailed{
        "Failed after " + std::to_string(UPLOAD_ATTEMPTS) + " retries: " + last_message})};
}

// Polls the job every POLL_DELAY until it reports Completed or Failed, the deadline passes, or
// MAX_CONSECUTIVE_POLL_FAILURES status requests fail in a row. Any other status just loops.
net::Task<Result<MutationResult, CloudError>> ManageClient::poll_job_until_complete(
    std::string job_id, std::string index_name, std::size_t doc_count,
    ProgressCallback progress) const {
    // The deadline counts from entering this method.
    const std::chrono::steady_clock::time_point deadline = timers_.now() + POLL_DEADLINE;
    int failures = 0;
    for (;;) {
        // Tested only here: a status request in flight at the deadline is still acted on.
        if (timers_.now() > deadline) {
            co_return Unexpected{CloudError(
                CloudError::JobTimeout{static_cast<std::uint64_t>(POLL_DEADLINE.count())})};
        }
        // The sleep comes before each request, so the first status is requested one POLL_DELAY
        // after polling starts.
        co_await timers_.sleep(POLL_DELAY);
        Result<JobStatusResponse, CloudError> status = co_await get_job_status(job_id);
        if (!status) {
            // Only an unbroken run counts: failure, failure, success, failure leaves the counter
            // at 1.
            if (++failures == MAX_CONSECUTIVE_POLL_FAILURES) {
                co_return Unexpected{CloudError(CloudError::JobFailed{
                    "Too many consecutive poll errors: " + status.error().display()})};
            }
            continue;
        }
        failures = 0;
        // The callback sees every successful status, including the final Completed or Failed one,
        // before this method returns.
        if (progress) {
            JobProgress report;
            report.job_id = status->job_id;
            report.status = status->status;
            report.progress = status->progress;
            report.current_phase = status->current_phase;
            progress(report);
        }
        if (status->status == JobStatus::Completed) {
            MutationResult result;
            result.job_id = std::move(job_id);
            result.index_name = std::move(index_name);
            // doc_count is the count the caller sent, not one reported by the server.
            result.doc_count = doc_count;
            co_return result;
        }
        if (status->status == JobStatus::Failed) {
            co_return Unexpected{CloudError(
                CloudError::JobFailed{std::move(status->error).value_or("Unknown error")})};
        }
    }
}

// Runs its steps in order: validate and serialize locally, ask initUpload for an upload URL and
// job id, PUT the payload there, then startBuild and poll. The first failing step returns its
// error and skips the rest.
net::Task<Result<MutationResult, CloudError>> ManageClient::create_index(
    std::string name, std::vector<DocumentInfo> docs, std::string model_id,
    ProgressCallback progress) const {
    Result<std::size_t, CloudError> dimension = resolve_embedding_dimension(docs, model_id);
    if (!dimension) co_return Unexpected{std::move(dimension).error()};
    // The payload stores the dimension in 32 bits, so a larger value is refused before the cast
    // below.
    if (*dimension > std::numeric_limits<std::uint32_t>::max()) {
        co_return Unexpected{CloudError(CloudError::ValidationError{
            "Embedding dimension " + std::to_string(*dimension) + " exceeds " +
            std::to_string(std::numeric_limits<std::uint32_t>::max())})};
    }
    Result<Bytes, CloudError> payload =
        serialize_bulk_payload(docs, static_cast<std::uint32_t>(*dimension));
    if (!payload) co_return Unexpected{std::move(payload).error()};

    json::Object init;
    init.emplace("indexName", name);
    init.emplace("modelId", std::move(model_id));
    init.emplace("docCount", docs.size());
    init.emplace("dimension", *dimension);
    Result<InitUploadResponse, CloudError> upload =
        co_await request<InitUploadResponse>("initUpload", std::move(init));
    if (!upload) co_return Unexpected{std::move(upload).error()};

    Result<void, CloudError> uploaded =
        co_await upload_with_retries(std::move(upload->upload_url), std::move(*payload));
    if (!uploaded) co_return Unexpected{std::move(uploaded).error()};

    json::Object start;
    // Copied, not moved, because job_id is needed again for polling.
    start.emplace("jobId", upload->job_id);
    Result<StartBuildResponse, CloudError> started =
        co_await request<StartBuildResponse>("startBuild", std::move(start));
    if (!started) co_return Unexpected{std::move(started).error()};

    co_return co_await poll_job_until_complete(std::move(upload->job_id), std::move(name),
                                               docs.size(), std::move(progress));
}

net::Task<Result<MutationResult, CloudError>> ManageClient::add_docs(
    std::string name, std::vector<DocumentInfo> docs, std::optional<MutationOptions> options,
    ProgressCallback progress) const {
    json::Object data;
    data.emplace("indexName", name);
    // Unlike create_index, the documents travel inline as raw JSON in the request, with no
    // separate upload.
    data.emplace("docs", json::RawJson{add_docs_json(docs)});
    // The "options" object is sent only when upsert is set.
    if (options && options->upsert) {
        json::Object upsert;
        upsert.emplace("upsert", *options->upsert);
        data.emplace("options", std::move(upsert));
    }
    Result<MutationResponse, CloudError> started =
        co_await request<MutationResponse>("addDocs", std::move(data));
    if (!started) co_return Unexpected{std::move(started).error()};
    co_return co_await poll_job_until_complete(std::move(started->job_id), std::move(name),
                                               docs.size(), std::move(progress));
}

net::Task<Result<MutationResult, CloudError>> ManageClient::delete_docs(
    std::string name, std::vector<std::string> doc_ids, ProgressCallback progress) const {
    json::Array ids;
    ids.reserve(doc_ids.size());
    for (const std::string& id : doc_ids) ids.emplace_back(id);
    json::Object data;
    data.emplace("indexName", name);
    data.emplace("docIds", std::move(ids));
    Result<MutationResponse, CloudError> started =
        co_await request<MutationResponse>("deleteDocs", std::move(data));
    if (!started) co_return Unexpected{std::move(started).error()};
    // doc_count is the number of ids sent, duplicates included.
    co_return co_await poll_job_until_complete(std::move(started->job_id), std::move(name),
                                               doc_ids.size(), std::move(progress));
}

}  // namespace vorn::cloud
