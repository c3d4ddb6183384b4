// Pushing the documents of a session to the service as a new hosted index.
#include <tuple>
#include <utility>

#include "core/json_decode.h"
#include "core/record_json.h"
#include "session/push_response.h"
#include "session/session_index.h"

namespace vorn::json {

// Field table through which json::read fills a PushIndexResponse: the body's "jobId" key goes to
// job_id and its "status" key to status.
template <>
struct Record<session::PushIndexResponse> {
    using R = session::PushIndexResponse;
    static constexpr std::string_view NAME = "PushIndexResponse";
    static constexpr auto FIELDS = std::tuple{
        field("jobId", &R::job_id),
        field("status", &R::status),
    };
};

// The header declares this instantiation extern, so every other file that reads a
// PushIndexResponse links to this one, built where the field table above is visible.
template Result<session::PushIndexResponse, ReadError> read<session::PushIndexResponse>(
    std::string_view);

}  // namespace vorn::json

namespace vorn::session {

net::Task<Result<PushIndexResult, SessionError>> SessionIndex::push_index() {
    // The counters go out first, whatever becomes of the push.
    if (std::shared_ptr<telemetry::TelemetryState> state = reporter_.state()) {
        // Awaited before the empty check, so even a refused push sends the counters.
        co_await telemetry::flush(std::move(state), true);
    }
    // An empty table is refused before any request is made, so no push event is fired either.
    if (session_docs_.empty()) {
        co_return Unexpected{SessionError(
            SessionError::Invalid{"No documents in session index. Add documents before pushing."})};
    }

    // Every document with the embedding stored beside it, which may be empty after a load.
    json::Writer docs;
    docs.begin_array();
    // The array follows the unordered table's iteration order, not the order the documents were
    // added.
    for (const auto& [id, entry] : session_docs_) {
        json::write_document_object(docs, entry.document, std::span<const float>(entry.embedding),
                                    json::AbsentMetadata::Null);
    }
    docs.end_array();
    // Taken from the table that was just written out, so it matches the number of objects in the
    // array.
    const std::uint64_t doc_count = session_docs_.size();
    json::Object data;
    data.emplace("indexName", name_);
    // The array goes in as text that is already written.
    data.emplace("docs", json::RawJson{docs.take()});

    std::string action = "pushLocalIndex";
    std::optional<json::Node> body(json::Node(std::move(data)));
    Result<PushIndexResponse, cloud::CloudError> response =
        co_await cloud_->make_request<PushIndexResponse>(std::move(action), std::move(body));
    // A failed request becomes SessionError::Cloud and fires no push event.
    if (!response)
        co_return Unexpected{SessionError(SessionError::Cloud{std::move(response).error()})};

    json::Object properties;
    properties.emplace("docCount", doc_count);
    reporter_.fire("session.push_index", std::nullopt, std::move(properties));
    PushIndexResult result;
    result.job_id = std::move(response->job_id);
    // The same name that was sent as "indexName".
    result.index_name = name_;
    result.doc_count = doc_count;
    result.status = std::move(response->status);
    co_return result;
}

}  // namespace vorn::session
