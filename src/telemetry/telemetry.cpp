/*
 * Posts usage reports in the background without blocking or failing the owner's calls.
 * Reporter::fire pushes events into the state's EventQueue, which decides when a sender coroutine
 * must be spawned; each sender then takes events one by one until the queue is empty or closed.
 * Counters gathered in TelemetryState are posted by a periodic FlushWorker task and once more at
 * the end. TelemetryState is shared by every task through a shared_ptr and holds the config,
 * session id, one HTTP client and the counters under their own mutex. Reporter::final_reports ends
 * it all: last events, final flush, a bounded wait for the queue to drain, then close.
 */
#include "telemetry/telemetry.h"

#include <simdjson.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/uuid.h"
#include "core/version.h"

namespace vorn::telemetry {
namespace {

// Each post is bounded by POST_TIMEOUT through the client's timeout, which is what DROP_WAIT_LIMIT
// builds on: with 5 s posts a blocking drop waits at most 2 * 5 + 2 = 12 s per task.
net::HttpClient post_client() {
    net::HttpClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(POST_TIMEOUT);
    return net::HttpClient(std::move(options));
}

// Longest a blocking drop waits for one task of posts: a flush already under way, then its own
// post, plus slack for the runtime.
constexpr auto DROP_WAIT_LIMIT = 2 * POST_TIMEOUT + std::chrono::seconds(2);

constexpr std::string_view LOG_TARGET = "vorn::telemetry";

net::Task<void> post_event(std::shared_ptr<const TelemetryState> state, Event event) {
    co_await fire_event(std::move(state), std::move(event.event_type), std::move(event.index_name),
                        std::move(event.properties));
}

// Used where the caller cannot block: the events go one after another, then the final flush, and
// only then is the queue closed. Events still queued at that point are dropped.
net::Task<void> post_in_order(std::shared_ptr<TelemetryState> state, std::vector<Event> events) {
    for (Event& event : events) co_await post_event(state, std::move(event));
    co_await flush(state, true);
    state->events().close();
}

// Counts the sender out of its queue if it ends before the queue let it go.
class SenderSlot {
  public:
    // Holds a reference, so the queue must outlive the slot; the shared state held by send_events
    // keeps it alive.
    explicit SenderSlot(EventQueue& queue) : queue_(queue) {}
    // Only a sender destroyed between taking an event and asking for the next one still counts as
    // posting. A sender whose take returned none was already counted out by the queue.
    ~SenderSlot() {
        if (posting_) queue_.abandon();
    }
    SenderSlot(const SenderSlot&) = delete;
    SenderSlot& operator=(const SenderSlot&) = delete;

    std::optional<Event> next() {
        // The previous call's result is passed back, so the queue decrements its posting count
        // once per event actually taken.
        std::optional<Event> event = queue_.take(posting_);
        posting_ = event.has_value();
        return event;
    }

  private:
    EventQueue& queue_;
    bool posting_ = false;
};

// One sender: posts the queue's events one after another until none is waiting. The body of an
// event is built here rather than by the owner's call that fired it.
net::Task<void> send_events(std::shared_ptr<TelemetryState> state) {
    SenderSlot slot(state->events());
    // The loop ends when take counts this sender out, so no sender lingers on an empty or closed
    // queue.
    for (std::optional<Event> event = slot.next(); event; event = slot.next()) {
        co_await post_event(state, std::move(*event));
    }
}

}  // namespace

std::string report_endpoint(std::string_view fallback) {
    const char* value = std::getenv("VORN_CLOUD_API_MANAGE_URL");
    // A value that is not valid UTF-8 is ignored in favour of the fallback.
    if (value && simdjson::validate_utf8(value, std::strlen(value))) return value;
    return std::string(fallback);
}

bool EventQueue::push(Event event) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // The limit counts events being posted too. For example, with pending 1000, 998 waiting and 2
    // posting, the next event is dropped and counted.
    if (waiting_.size() + posting_ >= limits_.pending) {
        ++dropped_;
        return false;
    }
    waiting_.push_back(std::move(event));
    // The event stays queued for the running senders. A true result has already counted the new
    // sender, so the caller must spawn it.
    if (senders_ >= limits_.senders) return false;
    ++senders_;
    return true;
}

std::optional<Event> EventQueue::take(bool posted) {
    std::optional<Event> event;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        if (posted) --posting_;
        // Drop counts are taken under the lock but logged after it is released, to keep logging
        // out of the critical section.
        dropped = std::exchange(dropped_, 0);
        // A closed queue has already cleared its waiting events, so await_drained's predicate can
        // hold once the last post ends.
        if (closed_ || waiting_.empty()) {
            --senders_;
            if (posting_ == 0) drained_.notify_all();
        } else {
            event.emplace(std::move(waiting_.front()));
            waiting_.pop_front();
            ++posting_;
        }
    }
    log_dropped(dropped, 0);
    return event;
}

void EventQueue::abandon() {
    std::lock_guard lock(mutex_);
    // Undoes both the posting count of the unfinished event and the sender count, as take would
    // have done.
    --posting_;
    --senders_;
    if (posting_ == 0 && waiting_.empty()) drained_.notify_all();
}

bool EventQueue::await_drained(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The result is the predicate at wake-up, so a deadline reached with work left returns false.
    return drained_.wait_until(lock, deadline,
                               [this] { return waiting_.empty() && posting_ == 0; });
}

void EventQueue::close() {
    std::uint64_t dropped = 0;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped = std::exchange(dropped_, 0);
        waiting = waiting_.size();
        waiting_.clear();
        // Wakes a blocked await_drained at once when nothing is mid-post; otherwise the last take
        // does it.
        if (posting_ == 0) drained_.notify_all();
    }
    log_dropped(dropped, waiting);
}

void EventQueue::log_dropped(std::uint64_t full, std::size_t at_close) {
    if (full > 0) {
        log::emit(log::Level::Debug, LOG_TARGET, [&] {
            return std::to_string(full) + " usage events dropped: too many were waiting";
        });
    }
    if (at_close > 0) {
        log::emit(log::Level::Debug, LOG_TARGET, [&] {
            return std::to_string(at_close) + " usage events dropped: still waiting at the end";
        });
    }
}

// session_id_ reads config_ after the move, which works because config_ is declared first; events_
// likewise reads the limits from config_.
TelemetryState::TelemetryState(TelemetryConfig config)
    : config_(std::move(config)),
      session_id_(config_.client_id ? *config_.client_id : uuid_v4()),
      http_client_(post_client()),
      events_(config_.limits) {}

json::Object TelemetryState::base_body(std::string_view event_type,
                                       const std::optional<std::string>& index_name) const {
    json::Object body;
    body.emplace("action", "reportUsage");
    body.emplace("projectId", config_.project_id);
    body.emplace("sessionId", session_id_);
    // The same id is sent under both keys.
    body.emplace("clientId", session_id_);
    body.emplace("sdkVersion", SDK_VERSION_NUMBER);
    body.emplace("eventType", event_type);
    if (index_name) body.emplace("indexName", *index_name);
    if (config_.model_id) body.emplace("modelId", *config_.model_id);
    return body;
}

void TelemetryState::track_query() {
    std::lock_guard lock(counters_mutex_);
    ++counters_.query_count;
}

void TelemetryState::track_docs(std::uint64_t count, std::uint64_t tokens) {
    std::lock_guard lock(counters_mutex_);
    counters_.docs_embedded += count;
    counters_.tokens_estimated += tokens;
}

Counters TelemetryState::take_counters() {
    std::lock_guard lock(counters_mutex_);
    // Reading and resetting in one step under the lock means no increment is lost or counted in
    // two flushes.
    return std::exchange(counters_, Counters{});
}

net::Task<void> TelemetryState::post_body(json::Object body) const {
    net::HttpRequest request;
    request.method = net::HttpMethod::Post;
    request.url = config_.endpoint;
    request.headers.push_back(net::HttpHeader{"Content-Type", "application/json"});
    request.headers.push_back(net::HttpHeader{"x-project-key", config_.project_key});
    request.body = json::to_json(json::Node(std::move(body)));
    (void)co_await http_client_.send(std::move(request));
}

std::shared_ptr<TelemetryState> owner_state(std::string project_id, std::string project_key,
                                            std::string_view service_url, std::string client_id,
                                            OwnerEvents events) {
    return std::make_shared<TelemetryState>(TelemetryConfig{
        .project_id = std::move(project_id),
        .project_key = std::move(project_key),
        .endpoint = report_endpoint(service_url),
        .client_id = std::move(client_id),
        .periodic_event = std::move(events.periodic_event),
        .final_event = std::move(events.final_event),
        .index_name = std::move(events.index_name),
        .model_id = std::move(events.model_id),
    });
}

net::Task<void> fire_event(std::shared_ptr<const TelemetryState> state, std::string event_type,
                           std::optional<std::string> index_name, json::Node properties) {
    if (!index_name) index_name = state->config().index_name;
    json::Object body = state->base_body(event_type, index_name);
    if (json::Object* members = properties.object()) {
        // Properties win over base keys, so a property named "eventType" would replace the event
        // type.
        for (auto& [key, value] : *members) body.insert_or_assign(key, std::move(value));
    }
    co_await state->post_body(std::move(body));
}

net::Task<void> flush(std::shared_ptr<TelemetryState> state, bool final) {
    const Counters counts = state->take_counters();
    // Nothing is posted for an all-zero period, final flush included.
    if (counts.docs_embedded == 0 && counts.tokens_estimated == 0 && counts.query_count == 0) {
        co_return;
    }
    const TelemetryConfig& config = state->config();
    json::Object body =
        state->base_body(final ? config.final_event : config.periodic_event, config.index_name);
    body.insert_or_assign("docsEmbedded", counts.docs_embedded);
    body.insert_or_assign("tokensEstimated", counts.tokens_estimated);
    body.insert_or_assign("queryCount", counts.query_count);
    co_await state->post_body(std::move(body));
}

net::Task<void> periodic_flush(std::shared_ptr<TelemetryState> state, net::CancellationToken stop,
                               net::Timers timers, std::chrono::steady_clock::duration period) {
    // A new period starts only after the previous flush ended, so flushes are a period apart.
    for (;;) {
        // Returns false once stop is cancelled, which leads to the final flush below.
        const bool slept = co_await timers.sleep_until(timers.now() + period, stop);
        if (!slept) break;
        co_await flush(state, false);
    }
    co_await flush(state, true);
}

void FlushWorker::ensure_started(net::Runtime& runtime,
                                 const std::shared_ptr<TelemetryState>& state) {
    std::lock_guard lock(mutex_);
    if (task_) return;
    task_.emplace(runtime.spawn_cancellable(periodic_flush(state, cancel_, timers_, period_)));
}

void FlushWorker::shutdown() {
    // Cancelling first wakes the task from its sleep so it starts the final flush that the wait
    // below covers.
    cancel_.cancel();
    std::optional<net::TaskHandle> task;
    {
        std::lock_guard lock(mutex_);
        task.swap(task_);
    }
    // Dropping the handle afterwards cancels a task that outlived the wait.
    if (task) (void)task->wait_for(DROP_WAIT_LIMIT);
}

void FlushWorker::stop() {
    cancel_.cancel();
    std::lock_guard lock(mutex_);
    // Detached rather than dropped, so the final flush still runs without anyone waiting for it.
    if (task_) task_->detach();
}

// A forked child cannot use the parent's runtime, so reporting is off there.
bool Reporter::active() const { return runtime_ && state_ && !runtime_->forked(); }

void Reporter::fire(std::string event_type, std::optional<std::string> index_name,
                    json::Node properties) const {
    if (!active()) return;
    Event event{std::move(event_type), std::move(index_name), std::move(properties)};
    // Only a push that asks for a new sender spawns one; otherwise the running senders pick the
    // event up.
    if (state_->events().push(std::move(event))) runtime_->spawn(send_events(state_));
}

void Reporter::ensure_flush(FlushWorker& worker) const {
    if (active()) worker.ensure_started(*runtime_, state_);
}

void Reporter::final_reports(std::vector<Event> events, FlushWorker& worker) const {
    if (!active()) return;
    // A blocking wait from a runtime thread could wait on work that needs that same thread.
    if (runtime_->in_worker_thread()) {
        runtime_->spawn(post_in_order(state_, std::move(events)));
        worker.stop();
        return;
    }
    // The events and the final flush are posted side by side (reports may arrive in any order
    // anyway), so that the drop waits about one post time-out however many there are. The
    // senders go on meanwhile with the events queued before.
    const auto queue_deadline = std::chrono::steady_clock::now() + POST_TIMEOUT;
    std::vector<net::TaskHandle> posts;
    posts.reserve(events.size());
    for (Event& event : events) {
        posts.push_back(runtime_->spawn_cancellable(post_event(state_, std::move(event))));
    }
    // Runs the final flush while the event posts spawned above are in flight.
    worker.shutdown();
    for (const net::TaskHandle& post : posts) (void)post.wait_for(DROP_WAIT_LIMIT);
    (void)state_->events().await_drained(queue_deadline);
    // Done after the waits, so only events that did not drain within the deadline are dropped and
    // logged.
    state_->events().close();
}

}  // namespace vorn::telemetry
