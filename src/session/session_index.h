// A local index bound to one project of the service: filled and queried locally, loaded from a
// hosted index, and pushed to the service as a new hosted index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/cloud_error.h"
#include "core/records.h"
#include "core/result.h"
#include "core/vector_batch.h"
#include "net/runtime.h"
#include "search/index.h"
#include "telemetry/telemetry.h"

namespace vorn::session {

/// A failed session operation.
class SessionError {
  public:
    struct Cloud {
        cloud::CloudError error;
    };
    struct Deserialization {
        std::string message;
    };
    struct Invalid {
        std::string message;
    };
    using Variant = std::variant<Cloud, Deserialization, Invalid>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    SessionError(V&& variant) : variant_(std::forward<V>(variant)) {}

    const Variant& variant() const { return variant_; }
    /// The text a caller sees, e.g. "Cloud error: Index not found: docs".
    std::string display() const;

  private:
    Variant variant_;
};

/// The build job a push started.
struct PushIndexResult {
    std::string job_id;
    std::string index_name;
    std::uint64_t doc_count = 0;
    /// The service's status text, passed on as it came.
    std::string status;
};

/// The model of a model id text, or Invalid naming the text.
Result<search::VornModel, SessionError> parse_model(std::string_view model_id);

/// A document of the session with the embedding that a push sends for it.
struct SessionDoc {
    /// The document without its own embedding field.
    DocumentInfo document;
    Vector embedding;
};

/// A local index plus a table of every document it was given, the source of a push. Used by one
/// caller at a time; only usage reports run in the background. The tasks of load_index and
/// push_index use the session, which must outlive them.
class SessionIndex {
  public:
    /// Loads and pushes go to `base_url`, or to the default endpoint without one; usage reports
    /// to VORN_CLOUD_API_MANAGE_URL when set, else there too. Without a client id a random UUID
    /// is used. The counter flush waits on `timers` (the real clock by default). Sends nothing.
    static Result<std::unique_ptr<SessionIndex>, SessionError> create(
        std::string name, std::string model_id, std::string project_id, std::string project_key,
        std::optional<std::string> base_url, net::Runtime* runtime,
        std::optional<std::string> client_id, net::Timers timers = {});

    /// Posts "session.unload" and the final counter flush, waiting for them (see
    /// telemetry::Reporter::final_reports).
    ~SessionIndex();
    SessionIndex(const SessionIndex&) = delete;
    SessionIndex& operator=(const SessionIndex&) = delete;

    /// Adds documents to the index and the table; the index's error when it refuses them.
    Result<search::AddCounts, search::IndexError> add_docs(std::vector<DocumentInfo> documents,
                                                    const VectorBatch& embeddings,
                                                    std::optional<AddDocumentsOptions> options);
    /// Removes the ids from the index and the table; returns how many the index had.
    std::size_t delete_docs(const std::vector<std::string>& ids);
    /// Copies of the table's documents (all, or those listed), without embeddings.
    std::vector<DocumentInfo> get_docs(const std::optional<GetDocumentsOptions>& options) const;
    /// Runs a query on the index.
    Result<SearchResult, search::IndexError> query(const search::QueryParams& params);
    /// Runs several queries together (as search::Index::query_batch); each is reported as a
    /// query.
    Result<std::vector<SearchResult>, search::BatchQueryError> query_batch(
        std::span<const search::QueryParams> queries);

    /// Replaces the index by a hosted one and adds its documents to the table; the number of
    /// documents downloaded, 0 when the service has no such index.
    net::Task<Result<std::size_t, SessionError>> load_index(std::string index_name);
    /// Sends every document of the table as a new hosted index named after the session.
    net::Task<Result<PushIndexResult, SessionError>> push_index();

    const std::string& name() const { return name_; }
    /// Documents in the index (the table may hold more after a load).
    std::size_t doc_count() const { return index_.doc_count(); }
    /// The client id sent with requests and reports.
    const std::string& session_id() const { return reporter_.state()->session_id(); }

  private:
    SessionIndex(std::string name, search::VornModel model,
                 std::shared_ptr<const cloud::CloudClient> cloud, net::Runtime* runtime,
                 std::shared_ptr<telemetry::TelemetryState> state, net::Timers timers);
    // Counts and reports one answered query.
    void report_query(const SearchResult& result);

    std::string name_;
    search::Index index_;
    std::shared_ptr<const cloud::CloudClient> cloud_;
    std::unordered_map<std::string, SessionDoc> session_docs_;
    telemetry::Reporter reporter_;
    telemetry::FlushWorker flush_worker_;
};

}  // namespace vorn::session
