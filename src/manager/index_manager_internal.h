// Internal to src/manager: the table of loaded indexes, what the background tasks share with the
// manager, and the download, refresh and polling steps. Tests may include it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "cloud/cloud_client.h"
#include "core/records.h"
#include "core/result.h"
#include "manager/index_manager.h"
#include "net/runtime.h"
#include "search/index.h"
#include "telemetry/telemetry.h"

namespace vorn::manager {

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

/// A polling step's check of the service's description ends after this many periods.
inline constexpr int CHECK_PERIODS = 3;
/// A polling step's download of a changed index ends after this long; a stalled transfer ends
/// sooner (see net::HttpClientOptions).
inline constexpr std::chrono::steady_clock::duration REFRESH_STEP_LIMIT = std::chrono::minutes(30);

/// What the manager's background tasks share with it.
struct ManagerShared {
    std::shared_ptr<const cloud::CloudClient> cloud;
    std::shared_ptr<IndexTable> table;
    telemetry::Reporter reporter;
    /// The clock and waits of polling.
    net::Timers timers;
    /// Bound on the download of a changed index in a polling step.
    std::chrono::steady_clock::duration refresh_step_limit = REFRESH_STEP_LIMIT;
};

/// A hosted index downloaded and rebuilt, not yet filed.
struct FetchedIndex {
    IndexInfo info;
    std::shared_ptr<const search::Index> index;
    std::string model_id;
    /// Documents downloaded.
    std::size_t doc_count = 0;
};

/// The description of a hosted index, then its files (see cloud::fetch_hosted_index), then the
/// rebuilt local index. Holds no lock.
net::Task<Result<FetchedIndex, ManagerError>> fetch_index(const cloud::CloudClient& cloud,
                                                          std::string name);

/// Downloads the index again and swaps the new copy in; always reports an update.
net::Task<Result<RefreshResult, ManagerError>> refresh_index_internal(ManagerShared shared,
                                                                      std::string name);

/// One polling step: a refresh only when the service's "updatedAt" is newer than the stored one.
/// The check ends after `check_limit`, the refresh after shared.refresh_step_limit (on the
/// shared timers), as a failed step.
net::Task<Result<RefreshResult, ManagerError>> poll_and_refresh(
    ManagerShared shared, std::string name, std::chrono::steady_clock::duration check_limit);

/// The polling task: poll_and_refresh every `secs` seconds (0 counts as 1) of the shared timers,
/// on a fixed schedule, the first step one period after the start, the check of each step bounded
/// by CHECK_PERIODS periods. Never ends by itself, whatever a step does.
net::Task<void> auto_refresh(ManagerShared shared, std::string name, std::uint64_t secs);

}  // namespace vorn::manager
