// Hosted indexes held in memory: loaded by name, queried locally, refreshed on demand or by
// polling, and reported on through usage telemetry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cloud/cloud_error.h"
#include "core/records.h"
#include "core/result.h"
#include "net/runtime.h"
#include "search/index.h"
#include "telemetry/telemetry.h"

namespace vorn::manager {

/// A failed manager operation.
class ManagerError {
  public:
    struct IndexNotLoaded {
        std::string name;
    };
    struct CloudError {
        cloud::CloudError error;
    };
    struct DeserializationError {
        std::string message;
    };
    struct QueryError {
        std::string message;
    };
    using Variant = std::variant<IndexNotLoaded, CloudError, DeserializationError, QueryError>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    ManagerError(V&& variant) : variant_(std::forward<V>(variant)) {}

    const Variant& variant() const { return variant_; }
    /// The text a caller sees, e.g. "Index not loaded: docs".
    std::string display() const;
    /// The variant's name with its payload's debug form: IndexNotLoaded("docs").
    std::string debug() const;

  private:
    Variant variant_;
};

/// The outcome of one refresh.
struct RefreshResult {
    std::string index_name;
    std::string previous_updated_at;
    std::string new_updated_at;
    bool was_updated = false;
};

/// What the manager shares with its polling tasks (see index_manager_internal.h).
struct ManagerShared;

/// Keeps copies of hosted indexes in memory and answers queries on them without the network.
class IndexManager {
  public:
    /// Downloads from `base_url`, or from the default endpoint without one; usage reports go to
    /// VORN_CLOUD_API_MANAGE_URL when set, else there too. Without a client id a random UUID is
    /// used. Without a runtime, nothing runs in the background. Polling and the counter flush
    /// wait on `timers` (the real clock by default).
    IndexManager(std::string project_id, std::string project_key,
                 std::optional<std::string> base_url, net::Runtime* runtime,
                 std::optional<std::string> client_id, net::Timers timers = {});
    /// Stops the polling tasks, then posts an unload event per loaded index and the final
    /// counter flush, waiting for them (see telemetry::Reporter::final_reports).
    ~IndexManager();
    IndexManager(const IndexManager&) = delete;
    IndexManager& operator=(const IndexManager&) = delete;

    /// Loads (or reloads) a hosted index; the service's description fetched at the start.
    net::Task<Result<IndexInfo, ManagerError>> load_index(std::string name, bool auto_refresh,
                                                          std::uint64_t secs);
    Result<void, ManagerError> unload_index(const std::string& name);
    bool has_index(const std::string& name) const;
    /// The loaded index's own description.
    Result<IndexInfo, ManagerError> get_index_info(const std::string& name) const;
    /// Runs a query on the loaded index, on the calling thread.
    Result<SearchResult, ManagerError> query(const std::string& name,
                                             const search::QueryParams& params);
    /// Runs queries together on the loaded index, on the calling thread (see
    /// search::Index::query_batch); each is reported as a query.
    Result<std::vector<SearchResult>, ManagerError> query_batch(
        const std::string& name, std::span<const search::QueryParams> queries);
    net::Task<Result<RefreshResult, ManagerError>> refresh_index(std::string name);

    /// The client id sent with requests and reports.
    const std::string& session_id() const;

  private:
    void report_query(const std::string& name, const SearchResult& result,
                      const std::string& model_id);

    net::Runtime* runtime_;
    /// Shared with the polling tasks (see index_manager_internal.h).
    std::unique_ptr<ManagerShared> shared_;
    telemetry::FlushWorker flush_worker_;
};

}  // namespace vorn::manager
