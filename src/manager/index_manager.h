// Hosted indexes held in memory: loaded by name, queried locally, refreshed on demand or by
// polling, and reported on through usage telemetry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "cloud/cloud_client.h"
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

/// One loaded index. Queries take a reference to `index` and run without any lock; a refresh
/// swaps in a new one, and the old copy goes when its last query ends.
struct ManagedIndex {
    std::shared_ptr<const search::Index> index;
    std::optional<std::uint64_t> refresh_interval_secs;
    /// The model id of the downloaded record, as reported in usage events.
    std::string model_id;
    /// The service's "updatedAt" when this copy was fetched; polling compares against it.
    std::string updated_at;
    /// The polling task; dropping the entry stops it.
    std::optional<net::TaskHandle> refresh_task;
};

/// The loaded indexes by name, shared with the polling tasks. The mutex guards lookups and
/// swaps only; no download, rebuild or query runs under it.
struct IndexTable {
    std::mutex mutex;
    std::unordered_map<std::string, ManagedIndex> entries;

    /// What `read` takes from the entry of `name`, under the mutex; IndexNotLoaded without one.
    template <class Read>
    Result<std::invoke_result_t<Read, const ManagedIndex&>, ManagerError> read_entry(
        const std::string& name, Read read) {
        std::lock_guard lock(mutex);
        const auto found = entries.find(name);
        if (found == entries.end()) {
            return Unexpected{ManagerError(ManagerError::IndexNotLoaded{name})};
        }
        return read(found->second);
    }
};

/// What the manager's background tasks share with it.
struct ManagerShared {
    std::shared_ptr<const cloud::CloudClient> cloud;
    std::shared_ptr<IndexTable> table;
    telemetry::Reporter reporter;
};

/// Downloads the index again and swaps the new copy in; always reports an update.
net::Task<Result<RefreshResult, ManagerError>> refresh_index_internal(ManagerShared shared,
                                                                      std::string name);

/// One polling step: a refresh only when the service's "updatedAt" is newer than the stored one.
net::Task<Result<RefreshResult, ManagerError>> poll_and_refresh(ManagerShared shared,
                                                                std::string name);

/// The polling task: poll_and_refresh every `secs` seconds (0 counts as 1), on a fixed
/// schedule, the first step one period after the start. Never ends by itself.
net::Task<void> auto_refresh(ManagerShared shared, std::string name, std::uint64_t secs);

/// Keeps copies of hosted indexes in memory and answers queries on them without the network.
class IndexManager {
  public:
    /// Downloads from the default endpoint; usage reports go to VORN_CLOUD_API_MANAGE_URL when
    /// set, else there too. Without a runtime, nothing runs in the background.
    IndexManager(std::string project_id, std::string project_key, net::Runtime* runtime,
                 std::optional<std::string> client_id);
    /// As above, with `base_url` as the service endpoint and the default report endpoint.
    IndexManager(std::string project_id, std::string project_key, std::string base_url,
                 net::Runtime* runtime, std::optional<std::string> client_id);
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
    net::Task<Result<RefreshResult, ManagerError>> refresh_index(std::string name);

    /// The client id sent with requests and reports.
    const std::string& session_id() const;

  private:
    IndexManager(std::shared_ptr<const cloud::CloudClient> cloud, net::Runtime* runtime,
                 std::shared_ptr<telemetry::TelemetryState> state);

    net::Runtime* runtime_;
    ManagerShared shared_;
    telemetry::FlushWorker flush_worker_;
};

}  // namespace vorn::manager
