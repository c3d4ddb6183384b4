// Usage reports: events and counters posted to the service in the background. Reporting never
// fails, delays or raises into an operation of its owner; a post that fails is dropped.
//
// Events are bounded per owner: a few sender tasks post them one at a time each, over one HTTP
// client so that connections are reused, from a queue of limited length; an event that finds
// the queue full is dropped and counted (the counts go to the log at debug level, target
// "vorn::telemetry"). However fast an owner fires and whatever the endpoint does, its reports
// hold a fixed amount of memory, connections and tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_value.h"
#include "net/http.h"
#include "net/runtime.h"

namespace vorn::telemetry {

/// Bound on every usage post, and so on how long an owner's drop waits for one.
inline constexpr auto POST_TIMEOUT = std::chrono::seconds(5);
/// Period of the background counter flush.
inline constexpr auto FLUSH_PERIOD = std::chrono::seconds(5);

/// Where usage reports go: the environment variable VORN_CLOUD_API_MANAGE_URL when it is set to
/// valid UTF-8, else `fallback`.
std::string report_endpoint(std::string_view fallback);

/// How many events of one owner are posted at once, and how many it holds.
struct ReportLimits {
    /// Sender tasks, and so event posts under way at once.
    std::size_t senders = 4;
    /// Events held at once, those being posted included; one more is dropped and counted.
    std::size_t pending = 1000;
};

/// Who reports, where to, and under which event types.
struct TelemetryConfig {
    std::string project_id;
    std::string project_key;
    std::string endpoint;
    /// The owner's client id; a new random UUID when absent.
    std::optional<std::string> client_id;
    std::string periodic_event;
    std::string final_event;
    /// Index name of events that name none.
    std::optional<std::string> index_name;
    /// Model id added to every body.
    std::optional<std::string> model_id;
    ReportLimits limits = {};
};

/// The event types and defaults of one kind of owner.
struct OwnerEvents {
    std::string periodic_event;
    std::string final_event;
    /// Index name of events that name none.
    std::optional<std::string> index_name;
    /// Model id added to every body.
    std::optional<std::string> model_id;
};

/// Usage counts gathered between flushes.
struct Counters {
    std::uint64_t docs_embedded = 0;
    std::uint64_t tokens_estimated = 0;
    std::uint64_t query_count = 0;
};

/// One usage event as an owner hands it over.
struct Event {
    std::string event_type;
    std::optional<std::string> index_name;
    json::Node properties;
};

/// The events of one owner waiting for their post, and the count of its sender tasks. Every
/// call holds the lock only to move an event or a count.
class EventQueue {
  public:
    explicit EventQueue(ReportLimits limits) : limits_(limits) {}

    /// Holds `event` for the senders; true when the caller must start a sender for it. Dropped
    /// (and counted) when the queue holds its limit already, dropped silently once closed.
    bool push(Event event);
    /// For a sender, once started and after each post (`posted`): the next event, or none when
    /// the sender must end, which counts it out.
    std::optional<Event> take(bool posted);
    /// For a sender that ends in the middle of a post (its runtime shuts down).
    void abandon();
    /// Waits until no event is held, or until `deadline`; true when none is.
    bool await_drained(std::chrono::steady_clock::time_point deadline);
    /// Drops the events still waiting, and every later one; the senders end after their post.
    void close();

  private:
    // Hands the drops not logged yet to the log; called without the lock.
    static void log_dropped(std::uint64_t full, std::size_t at_close);

    const ReportLimits limits_;
    std::mutex mutex_;
    std::condition_variable drained_;
    std::deque<Event> waiting_;
    std::size_t senders_ = 0;
    std::size_t posting_ = 0;
    // Dropped for a full queue since the last log record.
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
};

/// Identity, endpoint and counters of one owner; shared by its event and flush tasks.
class TelemetryState {
  public:
    explicit TelemetryState(TelemetryConfig config);

    /// The client id, sent as both "sessionId" and "clientId".
    const std::string& session_id() const { return session_id_; }
    const TelemetryConfig& config() const { return config_; }

    /// The keys every body starts with; "indexName" only when a name is given.
    json::Object base_body(std::string_view event_type,
                           const std::optional<std::string>& index_name) const;

    void track_query();
    void track_docs(std::uint64_t count, std::uint64_t tokens);
    /// The counts so far, which start again from zero.
    Counters take_counters();

    /// POSTs one body; the answer, or the failure, is dropped.
    net::Task<void> post_body(json::Object body) const;

    /// The events fired and not yet posted.
    EventQueue& events() { return events_; }

  private:
    TelemetryConfig config_;
    std::string session_id_;
    net::HttpClient http_client_;
    std::mutex counters_mutex_;
    Counters counters_;
    EventQueue events_;
};

/// The state of an owner that sends its service requests to `service_url` as `client_id`: its
/// reports go to report_endpoint(service_url) under the same client id.
std::shared_ptr<TelemetryState> owner_state(std::string project_id, std::string project_key,
                                            std::string_view service_url, std::string client_id,
                                            OwnerEvents events);

/// Posts one event: the base body with the name (or the state's default) and the members of
/// `properties`, which replace base keys of the same name; a non-object adds nothing.
net::Task<void> fire_event(std::shared_ptr<const TelemetryState> state, std::string event_type,
                           std::optional<std::string> index_name, json::Node properties);

/// Posts the counters under the final or the periodic event type, unless they are all zero.
net::Task<void> flush(std::shared_ptr<TelemetryState> state, bool final);

/// The flush task: a periodic flush every `period` of `timers`, the next period starting once
/// the flush has ended, and a final flush once `stop` is cancelled.
net::Task<void> periodic_flush(std::shared_ptr<TelemetryState> state, net::CancellationToken stop,
                               net::Timers timers, std::chrono::steady_clock::duration period);

/// Owns the flush task of one owner: started at most once, stopped by shutdown().
class FlushWorker {
  public:
    /// A task that flushes every `period` of `timers`: the real clock and FLUSH_PERIOD by
    /// default.
    explicit FlushWorker(net::Timers timers = {},
                         std::chrono::steady_clock::duration period = FLUSH_PERIOD)
        : timers_(std::move(timers)), period_(period) {}

    /// Starts the flush task unless it was started before.
    void ensure_started(net::Runtime& runtime, const std::shared_ptr<TelemetryState>& state);
    /// Stops the task and blocks until its final flush has ended (bounded by the post time-outs).
    void shutdown();
    /// Stops the task without waiting; it still performs its final flush.
    void stop();

  private:
    const net::Timers timers_;
    const std::chrono::steady_clock::duration period_;
    net::CancellationToken cancel_;
    std::mutex mutex_;
    std::optional<net::TaskHandle> task_;
};

/// The reporting hooks of an owner. Without a runtime or a state, they do nothing.
class Reporter {
  public:
    Reporter() = default;
    Reporter(net::Runtime* runtime, std::shared_ptr<TelemetryState> state)
        : runtime_(runtime), state_(std::move(state)) {}

    /// Queues an event for the background senders and returns at once (see EventQueue).
    void fire(std::string event_type, std::optional<std::string> index_name,
              json::Node properties) const;
    /// Starts the owner's flush task unless it runs already.
    void ensure_flush(FlushWorker& worker) const;
    /// An owner's last reports: `events` and the final flush. Blocks until they have been
    /// posted, side by side, each bounded by the post time-out, and the queued events too
    /// within one post time-out; then closes the queue, dropping what is left. From a task of
    /// the runtime itself, where blocking would wait on itself, sends them in the background
    /// instead.
    void final_reports(std::vector<Event> events, FlushWorker& worker) const;

    net::Runtime* runtime() const { return runtime_; }
    const std::shared_ptr<TelemetryState>& state() const { return state_; }
    /// True when reports can be sent: both parts present and the runtime usable in this process.
    bool active() const;

  private:
    net::Runtime* runtime_ = nullptr;
    std::shared_ptr<TelemetryState> state_;
};

}  // namespace vorn::telemetry
