// Fetching a hosted index, manual refresh, and the polling task.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cloud/hosted_index.h"
#include "core/log.h"
#include "manager/index_manager.h"
#include "manager/index_manager_internal.h"

namespace vorn::manager {
namespace {

constexpr std::string_view LOG_TARGET = "vorn::manager::indexmanager";

ManagerError cloud_failure(cloud::CloudError error) {
    return ManagerError::CloudError{std::move(error)};
}

// A failed fetch as the manager reports it: the service's errors as they came, a container that
// cannot be read as a deserialization error.
ManagerError fetch_failure(cloud::FetchError failure) {
    if (const auto* decode = std::get_if<cloud::FetchError::Decode>(&failure.cause)) {
        return ManagerError::DeserializationError{decode->error.message()};
    }
    return cloud_failure(std::get<cloud::FetchError::Service>(std::move(failure.cause)).error);
}

// A polling step's part that did not end within `limit`.
ManagerError step_overran(std::string_view what, std::chrono::steady_clock::duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return cloud_failure(cloud::CloudError::RequestFailed{
        net::HttpError{net::HttpError::Kind::Timeout,
                       std::string(what) + " took longer than " + std::to_string(ms) + " ms"}});
}

// The stored "updatedAt" of a loaded index.
Result<std::string, ManagerError> stored_updated_at(IndexTable& table, const std::string& name) {
    return table.read_entry(name, [](const ManagedIndex& entry) { return entry.updated_at; });
}

}  // namespace

net::Task<Result<FetchedIndex, ManagerError>> fetch_index(const cloud::CloudClient& cloud,
                                                          std::string name) {
    Result<IndexInfo, cloud::CloudError> info = co_await cloud.get_index_info(name);
    if (!info) co_return Unexpected{cloud_failure(std::move(info).error())};
    Result<cloud::HostedIndex, cloud::FetchError> hosted =
        co_await cloud::fetch_hosted_index(cloud, std::move(name), info->doc_count);
    if (!hosted) co_return Unexpected{fetch_failure(std::move(hosted).error())};

    FetchedIndex fetched;
    fetched.info = std::move(*info);
    fetched.model_id = hosted->record.model.id;
    fetched.doc_count = hosted->documents.size();
    const std::optional<search::VornModel> model = search::parse_model(hosted->record.model.id);
    auto index = std::make_shared<search::Index>(hosted->record.name,
                                                 model.value_or(search::VornModel::Custom));
    Result<void, search::IndexError> restored =
        index->restore_hosted(std::move(hosted->record), std::move(hosted->documents));
    if (!restored) {
        co_return Unexpected{
            ManagerError(ManagerError::DeserializationError{restored.error().display()})};
    }
    fetched.index = std::move(index);
    co_return fetched;
}

net::Task<Result<RefreshResult, ManagerError>> refresh_index_internal(ManagerShared shared,
                                                                      std::string name) {
    Result<std::string, ManagerError> previous = stored_updated_at(*shared.table, name);
    if (!previous) co_return Unexpected{std::move(previous).error()};
    Result<FetchedIndex, ManagerError> fetched = co_await fetch_index(*shared.cloud, name);
    if (!fetched) co_return Unexpected{std::move(fetched).error()};

    RefreshResult result{name, std::move(*previous), fetched->info.updated_at, true};
    std::shared_ptr<const search::Index> old_copy;
    {
        std::lock_guard lock(shared.table->mutex);
        const auto found = shared.table->entries.find(name);
        // An index unloaded meanwhile stays unloaded; the new copy is dropped.
        if (found != shared.table->entries.end()) {
            ManagedIndex& entry = found->second;
            old_copy = std::exchange(entry.index, std::move(fetched->index));
            entry.model_id = std::move(fetched->model_id);
            entry.updated_at = result.new_updated_at;
        }
    }
    // The old copy goes outside the lock, or later with the last query still running on it.
    old_copy.reset();
    co_return result;
}

net::Task<Result<RefreshResult, ManagerError>> poll_and_refresh(
    ManagerShared shared, std::string name, std::chrono::steady_clock::duration check_limit) {
    Result<std::string, ManagerError> stored = stored_updated_at(*shared.table, name);
    if (!stored) co_return Unexpected{std::move(stored).error()};
    std::optional<Result<IndexInfo, cloud::CloudError>> info = co_await net::with_deadline(
        shared.cloud->get_index_info(name), shared.timers.now() + check_limit, shared.timers);
    if (!info) co_return Unexpected{step_overran("the getIndex check", check_limit)};
    if (!*info) co_return Unexpected{cloud_failure(std::move(*info).error())};
    // RFC 3339 stamps of one format and zone sort as text.
    if ((*info)->updated_at > *stored) {
        const std::chrono::steady_clock::duration limit = shared.refresh_step_limit;
        const net::Timers timers = shared.timers;
        std::optional<Result<RefreshResult, ManagerError>> refreshed = co_await net::with_deadline(
            refresh_index_internal(std::move(shared), name), timers.now() + limit, timers);
        if (!refreshed) co_return Unexpected{step_overran("the refresh", limit)};
        co_return std::move(*refreshed);
    }
    co_return RefreshResult{name, *stored, *stored, false};
}

net::Task<void> auto_refresh(ManagerShared shared, std::string name, std::uint64_t secs) {
    // A zero period would poll without pause; one second is the shortest period.
    const auto period = std::chrono::seconds(std::max<std::uint64_t>(secs, 1));
    // Only the task's own cancellation ends its waits.
    const net::CancellationToken never;
    // A fixed schedule: after a step that overran, the missed ticks come at once, one per step.
    auto next_tick = shared.timers.now();
    for (;;) {
        next_tick += period;
        const bool ticked = co_await shared.timers.sleep_until(next_tick, never);
        if (!ticked) co_return;
        Result<RefreshResult, ManagerError> step =
            co_await poll_and_refresh(shared, name, CHECK_PERIODS * period);
        if (step) {
            if (step->was_updated) {
                log::emit(log::Level::Info, LOG_TARGET, [&] {
                    return "Auto-refresh swapped in " + name + " updated at " +
                           step->new_updated_at + " (was " + step->previous_updated_at + ")";
                });
            }
            json::Object properties;
            properties.emplace("changed", step->was_updated);
            shared.reporter.fire("index.auto_refresh", name, std::move(properties));
        } else {
            log::emit(log::Level::Warn, LOG_TARGET, [&] {
                return "Auto-refresh error for " + name + ": " + step.error().debug();
            });
        }
    }
}

}  // namespace vorn::manager
