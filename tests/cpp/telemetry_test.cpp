/*
 * Tests usage telemetry against a shared service double that records each posted request. The
 * fixture tests reset the double in SetUp, so report_bodies sees only their own posts. Events flow
 * from Reporter::fire into the state's EventQueue, where a bounded number of senders post them.
 * Counters from track_docs and track_query are posted and reset by flush, which runs directly or
 * on a FlushWorker's timer; final_reports sends the queued events and any last ones, then closes
 * the queue. Drops are logged at debug level and read back through LogRecords. A last test checks
 * that log messages are built only for a sink that takes them.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "log_records.h"
#include "manual_clock.h"
#include "net/runtime.h"
#include "service_double.h"

namespace vorn::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::shared_double;

TelemetryConfig config(std::optional<std::string> index_name = std::nullopt,
                       std::optional<std::string> model_id = std::nullopt) {
    // Every test endpoint is the double's manage URL unless a test replaces it; index_name and
    // model_id, when given, appear in bodies as indexName and modelId.
    return TelemetryConfig{
        .project_id = "test-project",
        .project_key = "key-1",
        .endpoint = shared_double().manage_url(),
        .client_id = "client-1",
        .periodic_event = "x.periodic",
        .final_event = "x.final",
        .index_name = std::move(index_name),
        .model_id = std::move(model_id),
    };
}

std::vector<std::string> report_bodies() {
    std::vector<std::string> bodies;
    // Bodies are returned in the order the double recorded the requests.
    for (const auto& request : shared_double().requests()) bodies.push_back(request.body);
    return bodies;
}

std::size_t count_of(const std::vector<std::string>& bodies, std::string_view event_type) {
    // The member includes its closing quote, so type "e" matches "eventType":"e" but not
    // "eventType":"ex"; the search is on the serialized text.
    const std::string member = R"("eventType":")" + std::string(event_type) + R"(")";
    return static_cast<std::size_t>(std::count_if(bodies.begin(), bodies.end(), [&](const auto& b) {
        return b.find(member) != std::string::npos;
    }));
}

// The two suffixes tell apart drops from a full queue and drops of events still waiting when the
// queue closed; both follow a count.
constexpr std::string_view DROPPED_FULL = " usage events dropped: too many were waiting";
constexpr std::string_view DROPPED_AT_END = " usage events dropped: still waiting at the end";

// The drops that the records tell of, summed: (for a full queue, at the close).
std::pair<std::uint64_t, std::uint64_t> dropped_counts(const std::vector<std::string>& records) {
    const std::string prefix = "debug vorn::telemetry ";
    std::pair<std::uint64_t, std::uint64_t> sums{0, 0};
    for (const std::string& record : records) {
        // rfind with position 0 can only match at the start, so this checks that the record begins
        // with the prefix.
        EXPECT_EQ(record.rfind(prefix, 0), 0u) << record;
        const std::size_t end = record.find(' ', prefix.size());
        // The count runs from the prefix to the next space, e.g. "debug vorn::telemetry 2 usage
        // events dropped: too many were waiting" gives 2, with the rest starting at that space.
        const std::uint64_t count = std::stoull(record.substr(prefix.size(), end - prefix.size()));
        const std::string_view rest = std::string_view(record).substr(end);
        if (rest == DROPPED_FULL) {
            sums.first += count;
        } else {
            // A record without the full-queue suffix must be the end-of-queue one; anything else
            // fails the test but is still summed.
            EXPECT_EQ(rest, DROPPED_AT_END) << record;
            sums.second += count;
        }
    }
    return sums;
}

class TelemetryWithDouble : public ::testing::Test {
  protected:
    void SetUp() override { shared_double().reset(); }
    // One runtime per test, constructed with 2, used by the fixture tests that post at once or
    // through a Reporter.
    net::Runtime runtime_{2};
};

TEST_F(TelemetryWithDouble, EventBodiesAreSortedAndPropertiesWinOverBaseKeys) {
    // Keys appear in sorted order and bodies are compared as whole strings, so key order, spacing
    // and number formatting all have to match.
    const std::string base = R"("clientId":"client-1","eventType":"e","projectId":"test-project",)"
                             R"("sdkVersion":"0.7.0","sessionId":"client-1")";
    struct Case {
        const char* what;
        TelemetryConfig config;
        std::optional<std::string> name;
        json::Node properties;
        std::string body;
    };
    json::Object replacing;
    // As properties, indexName and latencyMs show that a property replaces a base key and that an
    // extra key lands in sorted place.
    replacing.emplace("indexName", "from-property");
    replacing.emplace("latencyMs", 7);
    const Case cases[] = {
        {"bare", config(), std::nullopt, json::Node(), R"({"action":"reportUsage",)" + base + "}"},
        {"session defaults", config("sess", "m1"), std::nullopt, json::Node(),
         R"({"action":"reportUsage","clientId":"client-1","eventType":"e","indexName":"sess",)"
         R"("modelId":"m1","projectId":"test-project","sdkVersion":"0.7.0",)"
         R"("sessionId":"client-1"})"},
        {"event name over default", config("sess"), "named", json::Node(true),
         R"({"action":"reportUsage","clientId":"client-1","eventType":"e","indexName":"named",)"
         R"("projectId":"test-project","sdkVersion":"0.7.0","sessionId":"client-1"})"},
        {"properties replace", config(), "named", json::Node(replacing),
         R"({"action":"reportUsage","clientId":"client-1","eventType":"e",)"
         R"("indexName":"from-property","latencyMs":7,"projectId":"test-project",)"
         R"("sdkVersion":"0.7.0","sessionId":"client-1"})"},
    };
    // The same body whether posted at once or queued by a Reporter for its senders.
    for (const Case& c : cases) {
        for (const bool queued : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (queued ? ", queued" : ", posted at once"));
            // Resetting inside the loop leaves the double holding only this run's one body,
            // whichever way it was sent.
            shared_double().reset();
            auto state = std::make_shared<TelemetryState>(c.config);
            if (queued) {
                FlushWorker worker;
                Reporter reporter(&runtime_, state);
                // final_reports gets no extra events and must have posted the fired one by the
                // time it returns, because the bodies are read right after.
                reporter.fire("e", c.name, c.properties);
                reporter.final_reports({}, worker);
            } else {
                runtime_.block_on(fire_event(state, "e", c.name, c.properties));
            }
            EXPECT_EQ(report_bodies(), std::vector<std::string>{c.body});
        }
    }
    // The double was reset before the last run, so only that run's single request remains, and its
    // x-project-key header must carry project_key.
    const auto requests = shared_double().requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_NE(requests[0].header("x-project-key"), nullptr);
    EXPECT_EQ(*requests[0].header("x-project-key"), "key-1");
}

TEST_F(TelemetryWithDouble, FlushPostsNonZeroCountersOnceAndResetsThem) {
    auto state = std::make_shared<TelemetryState>(config("sess"));
    // Nothing has been counted yet, so this flush posts nothing.
    runtime_.block_on(flush(state, false));
    EXPECT_TRUE(report_bodies().empty());

    // The two calls add up to docsEmbedded 3 and tokensEstimated 2 in the first body.
    state->track_docs(2, 2);
    state->track_docs(1, 0);
    state->track_query();
    runtime_.block_on(flush(state, false));
    // The periodic flush reset every counter, so this final flush finds all zero and posts
    // nothing.
    runtime_.block_on(flush(state, true));
    state->track_query();
    // One query makes this final flush post; the zero counters are still written as 0 beside it.
    runtime_.block_on(flush(state, true));
    EXPECT_EQ(report_bodies(),
              (std::vector<std::string>{
                  R"({"action":"reportUsage","clientId":"client-1","docsEmbedded":3,)"
                  R"("eventType":"x.periodic","indexName":"sess","projectId":"test-project",)"
                  R"("queryCount":1,"sdkVersion":"0.7.0","sessionId":"client-1",)"
                  R"("tokensEstimated":2})",
                  R"({"action":"reportUsage","clientId":"client-1","docsEmbedded":0,)"
                  R"("eventType":"x.final","indexName":"sess","projectId":"test-project",)"
                  R"("queryCount":1,"sdkVersion":"0.7.0","sessionId":"client-1",)"
                  R"("tokensEstimated":0})",
              }));
}

TEST_F(TelemetryWithDouble, FlushWorkerStartsOnceAndShutdownWaitsForTheFinalFlush) {
    auto state = std::make_shared<TelemetryState>(config());
    FlushWorker worker;
    Reporter reporter(&runtime_, state);
    state->track_query();
    reporter.ensure_flush(worker);
    // The second ensure_flush must not start another flush loop, since shutdown yields exactly one
    // final body.
    reporter.ensure_flush(worker);
    worker.shutdown();
    const auto bodies = report_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find(R"("eventType":"x.final")"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[0].find(R"("queryCount":1)"), std::string::npos) << bodies[0];
    // Running shutdown again must return without posting anything more.
    worker.shutdown();  // a second shutdown has nothing to stop
}

TEST_F(TelemetryWithDouble, FlushWorkerFlushesEveryPeriodOfItsTimers) {
    testing::ManualClock clock;
    net::Runtime runtime(2);
    auto state = std::make_shared<TelemetryState>(config("sess"));
    // The worker takes its timers from the manual clock and a 7 s period, so periods pass only
    // when the test advances the clock.
    FlushWorker worker(clock.timers(), 7s);
    Reporter reporter(&runtime, state);
    const auto start = clock.now();
    reporter.ensure_flush(worker);
    // The test advances the clock only after the pending deadline is the expected one, so
    // advancing cannot race the worker arming its timer.
    ASSERT_TRUE(clock.await_deadlines({start + 7s}));

    // Each period flushes what was counted; the next period starts once the flush has ended.
    state->track_query();
    clock.advance(7s);
    // The next deadline at 14 s is checked before the bodies are read; since a new period begins
    // only after the flush ends, the periodic body is already posted.
    ASSERT_TRUE(clock.await_deadlines({start + 14s}));
    const std::string periodic =
        R"({"action":"reportUsage","clientId":"client-1","docsEmbedded":0,)"
        R"("eventType":"x.periodic","indexName":"sess","projectId":"test-project",)"
        R"("queryCount":1,"sdkVersion":"0.7.0","sessionId":"client-1","tokensEstimated":0})";
    EXPECT_EQ(report_bodies(), std::vector<std::string>{periodic});

    // A period with nothing counted posts nothing; a wait cut short by the stop flushes finally.
    clock.advance(7s);
    ASSERT_TRUE(clock.await_deadlines({start + 21s}));
    EXPECT_EQ(report_bodies(), std::vector<std::string>{periodic});
    state->track_docs(2, 5);
    // Shutdown interrupts the wait for 21 s and runs a final flush with docs 2 and tokens 5; the
    // second check after it expects no deadline to be left pending.
    worker.shutdown();
    EXPECT_TRUE(clock.deadlines().empty());
    const std::vector<std::string> bodies = report_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1],
              R"({"action":"reportUsage","clientId":"client-1","docsEmbedded":2,)"
              R"("eventType":"x.final","indexName":"sess","projectId":"test-project",)"
              R"("queryCount":0,"sdkVersion":"0.7.0","sessionId":"client-1","tokensEstimated":5})");
}

TEST_F(TelemetryWithDouble, FinalReportsPostTheQueuedEventsThenCloseTheQueue) {
    TelemetryConfig one_sender = config();
    // One sender and room for 1000 pending events, so none of the 12 fired events is dropped and
    // all must be posted one after another.
    one_sender.limits = ReportLimits{.senders = 1, .pending = 1000};
    auto state = std::make_shared<TelemetryState>(one_sender);
    FlushWorker worker;
    Reporter reporter(&runtime_, state);
    for (int i = 0; i < 12; ++i) reporter.fire("queued", std::nullopt, json::Node());
    // The 12 queued events are posted first, then "last", giving 13 bodies; after that the queue
    // is closed, so a late push returns false.
    reporter.final_reports({{"last", std::nullopt, json::Node()}}, worker);
    const std::vector<std::string> bodies = report_bodies();
    EXPECT_EQ(count_of(bodies, "queued"), 12u);
    EXPECT_EQ(count_of(bodies, "last"), 1u);
    EXPECT_EQ(bodies.size(), 13u);
    EXPECT_FALSE(state->events().push({"late", std::nullopt, json::Node()}));
}

TEST(EventQueue, HoldsItsLimitForItsSendersAndCountsWhatItDrops) {
    testing::LogRecords logged(log::Level::Debug);
    // With 2 senders and 3 pending, events being posted count toward the 3 as well as those
    // waiting.
    EventQueue queue(ReportLimits{.senders = 2, .pending = 3});
    const auto event = [](const char* type) { return Event{type, std::nullopt, json::Node()}; };
    // Each of the first two events starts a sender; the third waits; the rest find it full.
    EXPECT_TRUE(queue.push(event("1")));
    EXPECT_TRUE(queue.push(event("2")));
    // 1 and 2 each started a sender; 3 waits without one, which makes push return false though it
    // is kept. With 3 held, 4 and 5 are dropped and logged together as the first record's 2.
    EXPECT_FALSE(queue.push(event("3")));
    EXPECT_FALSE(queue.push(event("4")));
    EXPECT_FALSE(queue.push(event("5")));
    // The two new senders take 1 and 2, which still count while they are posted, so 1, 2 and 3
    // fill the limit and 6 is dropped, giving the second record's 1.
    EXPECT_EQ(queue.take(false)->event_type, "1");
    EXPECT_EQ(queue.take(false)->event_type, "2");
    // Events being posted count against the limit; the end of a post makes room.
    EXPECT_FALSE(queue.push(event("6")));
    // Ending the post of one event hands that sender the waiting 3, leaving 2 and 3 in flight.
    EXPECT_EQ(queue.take(true)->event_type, "3");
    // A sender that finds nothing waiting ends, and the next event starts a new one.
    EXPECT_FALSE(queue.take(true));
    // The other sender found nothing and ended, so only 3 is in flight; 7 starts a second sender,
    // and 8 waits, bringing the count to 3 again.
    EXPECT_TRUE(queue.push(event("7")));
    EXPECT_FALSE(queue.push(event("8")));
    // A deadline of now makes await_drained return at once, false while events are still held.
    EXPECT_FALSE(queue.await_drained(std::chrono::steady_clock::now()));
    // Closing drops what waits and whatever comes later (uncounted); the senders end.
    queue.close();
    // 7 and 8 were still waiting at close, which gives the last record's count of 2; 9 arrives
    // after close and is not counted.
    EXPECT_FALSE(queue.push(event("9")));
    EXPECT_FALSE(queue.take(true));
    EXPECT_TRUE(queue.await_drained(std::chrono::steady_clock::now()));
    EXPECT_EQ(logged.records(), (std::vector<std::string>{
                                    "debug vorn::telemetry 2" + std::string(DROPPED_FULL),
                                    "debug vorn::telemetry 1" + std::string(DROPPED_FULL),
                                    "debug vorn::telemetry 2" + std::string(DROPPED_AT_END),
                                }));
}

TEST(Telemetry, AnEndpointThatNeverAnswersHoldsOnlyTheSendersPosts) {
    testing::SilentServer silent;
    testing::LogRecords logged(log::Level::Debug);
    net::Runtime runtime(2);
    TelemetryConfig hanging = config();
    hanging.endpoint = silent.url();
    hanging.limits = ReportLimits{.senders = 2, .pending = 3};
    auto state = std::make_shared<TelemetryState>(hanging);
    Reporter reporter(&runtime, state);
    // Two posts hang on the silent endpoint, one event waits, and the other seven are dropped as a
    // full queue.
    for (int i = 0; i < 10; ++i) reporter.fire("e", std::nullopt, json::Node());
    // Two posts hang, one event waits behind them, seven were dropped.
    ASSERT_TRUE(eventually([&] { return silent.connections() == 2; }));
    for (int i = 0; i < 5; ++i) reporter.fire("e", std::nullopt, json::Node());
    // The five later fires are dropped too, making 12 full-queue drops. Closing drops the one
    // waiting event, the end count of 1, and opens no new connection.
    state->events().close();
    EXPECT_EQ(silent.connections(), 2u);
    EXPECT_EQ(dropped_counts(logged.records()), (std::pair<std::uint64_t, std::uint64_t>{12, 1}));
}

TEST(Telemetry, UnreachableEndpointChangesNothingForTheOwner) {
    net::Runtime runtime(2);
    TelemetryConfig unreachable = config();
    unreachable.endpoint = "http://127.0.0.1:1/v1/manage";
    // Without a client id a session id is generated, and the check below expects it to be 36
    // characters.
    unreachable.client_id.reset();
    auto state = std::make_shared<TelemetryState>(unreachable);
    EXPECT_EQ(state->session_id().size(), 36u);
    FlushWorker worker;
    Reporter reporter(&runtime, state);
    reporter.fire("e", std::nullopt, json::Node());
    state->track_query();
    reporter.ensure_flush(worker);
    // Port 1 on the loopback address refuses the posts. The test asserts nothing about them; it
    // passes if fire, flush and final_reports all return.
    reporter.final_reports({{"a", "x", json::Node()}, {"b", std::nullopt, json::Node()}}, worker);
    // Without a runtime the hooks do nothing at all.
    FlushWorker idle;
    // A default-constructed Reporter has no runtime, so firing and final reports through it post
    // nothing.
    Reporter().fire("e", std::nullopt, json::Node());
    Reporter().final_reports({{"a", "x", json::Node()}}, idle);
}

TEST(Log, RecordsAreBuiltOnlyWhenASinkTakesThem) {
    std::vector<std::string> seen;
    int built = 0;
    // built counts how many times a message is actually constructed.
    auto message = [&] {
        ++built;
        return std::string("text");
    };
    // No sink is set yet, so this message must not be built.
    log::emit(log::Level::Warn, "t", message);
    log::set_sink(
        [&](log::Level, std::string_view target, std::string_view text) {
            seen.push_back(std::string(target) + ": " + std::string(text));
        },
        log::Level::Warn);
    // The sink accepts Warn and above, so Info is skipped without building; Warn and Error are
    // built and passed on with their targets.
    log::emit(log::Level::Info, "t", message);
    log::emit(log::Level::Warn, "t", message);
    log::emit(log::Level::Error, "u", message);
    // Clearing the sink restores the unset state, so this last Error is not built either, keeping
    // built at 2.
    log::set_sink(nullptr);
    log::emit(log::Level::Error, "t", message);
    EXPECT_EQ(built, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"t: text", "u: text"}));
}

}  // namespace
}  // namespace vorn::telemetry
