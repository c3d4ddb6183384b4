#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "manual_clock.h"
#include "net/runtime.h"
#include "service_double.h"

namespace vorn::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::shared_double;

TelemetryConfig config(std::optional<std::string> index_name = std::nullopt,
                       std::optional<std::string> model_id = std::nullopt) {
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
    for (const auto& request : shared_double().requests()) bodies.push_back(request.body);
    return bodies;
}

class TelemetryWithDouble : public ::testing::Test {
  protected:
    void SetUp() override { shared_double().reset(); }
    net::Runtime runtime_{2};
};

TEST_F(TelemetryWithDouble, EventBodiesAreSortedAndPropertiesWinOverBaseKeys) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_double().reset();
        auto state = std::make_shared<TelemetryState>(c.config);
        runtime_.block_on(fire_event(state, "e", c.name, c.properties));
        EXPECT_EQ(report_bodies(), std::vector<std::string>{c.body});
    }
    const auto requests = shared_double().requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_NE(requests[0].header("x-project-key"), nullptr);
    EXPECT_EQ(*requests[0].header("x-project-key"), "key-1");
}

TEST_F(TelemetryWithDouble, FlushPostsNonZeroCountersOnceAndResetsThem) {
    auto state = std::make_shared<TelemetryState>(config("sess"));
    runtime_.block_on(flush(state, false));
    EXPECT_TRUE(report_bodies().empty());

    state->track_docs(2, 2);
    state->track_docs(1, 0);
    state->track_query();
    runtime_.block_on(flush(state, false));
    runtime_.block_on(flush(state, true));
    state->track_query();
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
    reporter.ensure_flush(worker);
    worker.shutdown();
    const auto bodies = report_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find(R"("eventType":"x.final")"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[0].find(R"("queryCount":1)"), std::string::npos) << bodies[0];
    worker.shutdown();  // a second shutdown has nothing to stop
}

TEST_F(TelemetryWithDouble, FlushWorkerFlushesEveryPeriodOfItsTimers) {
    testing::ManualClock clock;
    net::Runtime runtime(2);
    auto state = std::make_shared<TelemetryState>(config("sess"));
    FlushWorker worker(clock.timers(), 7s);
    Reporter reporter(&runtime, state);
    const auto start = clock.now();
    reporter.ensure_flush(worker);
    ASSERT_TRUE(clock.await_deadlines({start + 7s}));

    // Each period flushes what was counted; the next period starts once the flush has ended.
    state->track_query();
    clock.advance(7s);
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
    worker.shutdown();
    EXPECT_TRUE(clock.deadlines().empty());
    const std::vector<std::string> bodies = report_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1],
              R"({"action":"reportUsage","clientId":"client-1","docsEmbedded":2,)"
              R"("eventType":"x.final","indexName":"sess","projectId":"test-project",)"
              R"("queryCount":0,"sdkVersion":"0.7.0","sessionId":"client-1","tokensEstimated":5})");
}

TEST(Telemetry, UnreachableEndpointChangesNothingForTheOwner) {
    net::Runtime runtime(2);
    TelemetryConfig unreachable = config();
    unreachable.endpoint = "http://127.0.0.1:1/v1/manage";
    unreachable.client_id.reset();
    auto state = std::make_shared<TelemetryState>(unreachable);
    EXPECT_EQ(state->session_id().size(), 36u);
    FlushWorker worker;
    Reporter reporter(&runtime, state);
    reporter.fire("e", std::nullopt, json::Node());
    state->track_query();
    reporter.ensure_flush(worker);
    reporter.final_reports({{"a", "x", json::Node()}, {"b", std::nullopt, json::Node()}}, worker);
    // Without a runtime the hooks do nothing at all.
    FlushWorker idle;
    Reporter().fire("e", std::nullopt, json::Node());
    Reporter().final_reports({{"a", "x", json::Node()}}, idle);
}

TEST(Log, RecordsAreBuiltOnlyWhenASinkTakesThem) {
    std::vector<std::string> seen;
    int built = 0;
    auto message = [&] {
        ++built;
        return std::string("text");
    };
    log::emit(log::Level::Warn, "t", message);
    log::set_sink(
        [&](log::Level, std::string_view target, std::string_view text) {
            seen.push_back(std::string(target) + ": " + std::string(text));
        },
        log::Level::Warn);
    log::emit(log::Level::Info, "t", message);
    log::emit(log::Level::Warn, "t", message);
    log::emit(log::Level::Error, "u", message);
    log::set_sink(nullptr);
    log::emit(log::Level::Error, "t", message);
    EXPECT_EQ(built, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"t: text", "u: text"}));
}

}  // namespace
}  // namespace vorn::telemetry
