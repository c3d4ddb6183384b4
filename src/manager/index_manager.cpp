/*
 * Keeps the loaded indexes in a table that is shared through ManagerShared with the polling tasks,
 * and reports usage through the shared reporter. Loading downloads and rebuilds an index with no
 * lock held, then files it under the table's mutex. Queries copy the index pointer under the mutex
 * and run without it. Entries that leave the table are destroyed after the lock is released, which
 * also stops their polling task. The destructor cancels the polling and hands the unload events to
 * the final flush.
 */
#include "manager/index_manager.h"

#include <utility>
#include <vector>

#include "manager/index_manager_internal.h"

namespace vorn::manager {
namespace {

// Event names for the reporter's periodic and final counter flushes; new_shared leaves the other
// two OwnerEvents slots empty.
constexpr const char* PERIODIC_EVENT = "index.usage.periodic_flush";
constexpr const char* FINAL_EVENT = "index.usage.final_flush";

// The telemetry owner state is built from the cloud client's project id, key, base URL and client
// id before the client is moved into ManagerShared.
ManagerShared new_shared(std::shared_ptr<const cloud::CloudClient> cloud, net::Runtime* runtime,
                         net::Timers timers) {
    auto state = telemetry::owner_state(
        cloud->project_id, cloud->project_key, cloud->base_url, *cloud->client_id,
        telemetry::OwnerEvents{PERIODIC_EVENT, FINAL_EVENT, std::nullopt, std::nullopt});
    return ManagerShared{std::move(cloud), std::make_shared<IndexTable>(),
                         telemetry::Reporter(runtime, std::move(state)), std::move(timers)};
}

// A one-key object such as {"modelId": "m1"}, used by both unload paths.
json::Node model_property(const std::string& model_id) {
    json::Object properties;
    properties.emplace("modelId", model_id);
    return properties;
}

// Removes an entry; its index and polling task go when the returned value does, outside the
// table's lock.
std::optional<ManagedIndex> take_entry(IndexTable& table, const std::string& name) {
    // The lock covers only the lookup and the erase; a missing name yields nullopt, which
    // unload_index turns into IndexNotLoaded.
    std::lock_guard lock(table.mutex);
    const auto found = table.entries.find(name);
    if (found == table.entries.end()) return std::nullopt;
    std::optional<ManagedIndex> entry(std::move(found->second));
    table.entries.erase(found);
    return entry;
}

}  // namespace

// One prefix per alternative; the final branch can only be QueryError, e.g. QueryError{"bad k"}
// gives "Query error: bad k".
std::string ManagerError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, IndexNotLoaded>) {
                return "Index not loaded: " + v.name;
            } else if constexpr (std::is_same_v<V, CloudError>) {
                return "Cloud error: " + v.error.display();
            } else if constexpr (std::is_same_v<V, DeserializationError>) {
                return "Deserialization error: " + v.message;
            } else {
                return "Query error: " + v.message;
            }
        },
        variant_);
}

// Payload strings are passed through cloud::quoted, while a cloud error nests its own debug form.
std::string ManagerError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, IndexNotLoaded>) {
                return "IndexNotLoaded(" + cloud::quoted(v.name) + ")";
            } else if constexpr (std::is_same_v<V, CloudError>) {
                return "CloudError(" + v.error.debug() + ")";
            } else if constexpr (std::is_same_v<V, DeserializationError>) {
                return "DeserializationError(" + cloud::quoted(v.message) + ")";
            } else {
                return "QueryError(" + cloud::quoted(v.message) + ")";
            }
        },
        variant_);
}

// `timers` is copied into shared_ before it is moved into flush_worker_; this relies on shared_
// being declared before flush_worker_.
IndexManager::IndexManager(std::string project_id, std::string project_key,
                           std::optional<std::string> base_url, net::Runtime* runtime,
                           std::optional<std::string> client_id, net::Timers timers)
    : runtime_(runtime),
      shared_(std::make_unique<ManagerShared>(
          new_shared(cloud::new_client(std::move(project_id), std::move(project_key),
                                       std::move(base_url), std::move(client_id)),
                     runtime, timers))),
      flush_worker_(std::move(timers)) {}

IndexManager::~IndexManager() {
    std::vector<telemetry::Event> unloads;
    std::vector<ManagedIndex> stopped;
    {
        // A lock held elsewhere at this instant means a task is inside a swap; its events are
        // skipped rather than waited for, and the runtime's shutdown ends the tasks.
        std::unique_lock lock(shared_->table->mutex, std::try_to_lock);
        // If the lock cannot be taken, the unload list stays empty, but final_reports still runs
        // for the counter flush.
        if (lock.owns_lock()) {
            for (auto& [name, entry] : shared_->table->entries) {
                if (entry.refresh_task) entry.refresh_task->cancel();
                unloads.push_back({"index.unload", name, model_property(entry.model_id)});
            }
        }
    }
    shared_->reporter.final_reports(std::move(unloads), flush_worker_);
}

const std::string& IndexManager::session_id() const {
    return shared_->reporter.state()->session_id();
}

net::Task<Result<IndexInfo, ManagerError>> IndexManager::load_index(std::string name,
                                                                    bool auto_refresh,
                                                                    std::uint64_t secs) {
    (void)take_entry(*shared_->table, name);

    // Any earlier copy of this name was already removed, and its polling stopped. Until the
    // download files a new copy, queries on the name get IndexNotLoaded.
    Result<FetchedIndex, ManagerError> fetched = co_await fetch_index(*shared_->cloud, name);
    // A failed download files nothing, so the name stays unloaded.
    if (!fetched) co_return Unexpected{std::move(fetched).error()};
    IndexInfo info = std::move(fetched->info);
    // model_id and doc_count are copied before the lock because `fetched` is partly moved into the
    // entry and they are still needed for the load event.
    const std::string model_id = fetched->model_id;
    const std::size_t doc_count = fetched->doc_count;

    std::optional<ManagedIndex> replaced;
    {
        std::lock_guard lock(shared_->table->mutex);
        // operator[] creates an empty entry when the name is absent. Otherwise the entry filed by
        // a concurrent load is moved into `replaced`.
        ManagedIndex& entry = shared_->table->entries[name];
        // A concurrent load of the same name may have filed its copy meanwhile: this one wins.
        replaced.emplace(std::move(entry));
        entry = ManagedIndex{std::move(fetched->index), std::nullopt, model_id, info.updated_at,
                             std::nullopt};
    }
    // The displaced entry, with its index and any polling task, is destroyed here, outside the
    // lock.
    replaced.reset();

    // Polling needs a runtime and is not started in a forked child. The task is spawned before the
    // lock is taken, and its handle is filed afterwards.
    if (auto_refresh && runtime_ && !runtime_->forked()) {
        net::TaskHandle task =
            runtime_->spawn_cancellable(manager::auto_refresh(*shared_, name, secs));
        std::lock_guard lock(shared_->table->mutex);
        const auto found = shared_->table->entries.find(name);
        // An entry unloaded meanwhile has nothing to poll: the task is stopped with its handle.
        if (found != shared_->table->entries.end()) {
            found->second.refresh_task.emplace(std::move(task));
            found->second.refresh_interval_secs = secs;
        }
    }

    json::Object properties;
    properties.emplace("autoRefresh", auto_refresh);
    properties.emplace("modelId", model_id);
    properties.emplace("docCount", static_cast<std::uint64_t>(doc_count));
    // The interval is reported as given, so 0 is reported as 0 even though auto_refresh polls
    // every second.
    if (auto_refresh) properties.emplace("refreshIntervalSecs", secs);
    shared_->reporter.fire("index.load", name, std::move(properties));
    co_return info;
}

// The polling task is cancelled explicitly, and the entry and index are then released when `entry`
// goes out of scope.
Result<void, ManagerError> IndexManager::unload_index(const std::string& name) {
    std::optional<ManagedIndex> entry = take_entry(*shared_->table, name);
    if (!entry) return Unexpected{ManagerError(ManagerError::IndexNotLoaded{name})};
    if (entry->refresh_task) entry->refresh_task->cancel();
    shared_->reporter.fire("index.unload", name, model_property(entry->model_id));
    return {};
}

bool IndexManager::has_index(const std::string& name) const {
    std::lock_guard lock(shared_->table->mutex);
    return shared_->table->entries.contains(name);
}

// read_entry copies the shared pointer under the lock, so get_info runs unlocked on a copy that a
// concurrent swap cannot free.
Result<IndexInfo, ManagerError> IndexManager::get_index_info(const std::string& name) const {
    auto index =
        shared_->table->read_entry(name, [](const ManagedIndex& entry) { return entry.index; });
    if (!index) return Unexpected{std::move(index).error()};
    return (*index)->get_info();
}

namespace {

// The index and its model id, taken from the table; a swap meanwhile frees the index only after
// the caller drops it.
auto loaded_index(ManagerShared& shared, const std::string& name) {
    return shared.table->read_entry(
        name, [](const ManagedIndex& entry) { return std::pair(entry.index, entry.model_id); });
}

}  // namespace

void IndexManager::report_query(const std::string& name, const SearchResult& result,
                                const std::string& model_id) {
    // Nothing is reported when the reporter has no owner state. A result without a time reports a
    // latency of 0.
    if (const auto& state = shared_->reporter.state()) {
        state->track_query();
        json::Object properties;
        properties.emplace("latencyMs", result.time_taken_ms.value_or(0));
        properties.emplace("modelId", model_id);
        shared_->reporter.fire("index.query", name, std::move(properties));
        // Every reported query makes sure the counter flush is scheduled on flush_worker_.
        shared_->reporter.ensure_flush(flush_worker_);
    }
}

Result<SearchResult, ManagerError> IndexManager::query(const std::string& name,
                                                       const search::QueryParams& params) {
    auto loaded = loaded_index(*shared_, name);
    if (!loaded) return Unexpected{std::move(loaded).error()};
    auto& [index, model_id] = *loaded;
    // The query runs with no lock held, and its failure text becomes a QueryError. Only successful
    // queries are reported.
    Result<SearchResult, search::IndexError> result = index->query(params);
    if (!result) {
        return Unexpected{ManagerError(ManagerError::QueryError{result.error().display()})};
    }
    report_query(name, *result, model_id);
    return std::move(*result);
}

Result<std::vector<SearchResult>, ManagerError> IndexManager::query_batch(
    const std::string& name, std::span<const search::QueryParams> queries) {
    auto loaded = loaded_index(*shared_, name);
    if (!loaded) return Unexpected{std::move(loaded).error()};
    auto& [index, model_id] = *loaded;
    auto results = index->query_batch(queries);
    if (!results) {
        return Unexpected{ManagerError(ManagerError::QueryError{results.error().display()})};
    }
    // Each result fires its own event, so a batch of 3 queries reports 3 index.query events, and
    // only when the whole batch succeeds.
    for (const SearchResult& result : *results) report_query(name, result, model_id);
    return std::move(*results);
}

net::Task<Result<RefreshResult, ManagerError>> IndexManager::refresh_index(std::string name) {
    // The task gets its own copy of ManagerShared (shared pointers and timers), so it keeps the
    // table and client alive while it runs.
    return refresh_index_internal(*shared_, std::move(name));
}

}  // namespace vorn::manager
