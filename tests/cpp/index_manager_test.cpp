/*
 * Checks IndexManager against a shared service double, with timers on a ManualClock that the tests
 * move by hand. It covers both text forms of ManagerError, polling that keeps or swaps an index,
 * polling steps that fail or get no answer, and the flushing of usage counters. Each fixture test
 * starts from the double holding DOCS. service_calls and reports read back the requests the double
 * recorded, and eventually waits for reports posted in the background. await_deadlines is given
 * the timer deadlines each step expects to be pending next.
 */
#include "manager/index_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "log_records.h"
#include "manual_clock.h"
#include "net/runtime.h"
#include "service_double.h"

namespace vorn::manager {
namespace {

using testing::shared_double;
using testing::SHARED_PROJECT_KEY;

// Display gives "Kind: message" with the text unchanged. Debug writes the variant name with the
// text quoted and escaped, so a quote becomes \" and a newline becomes \n. A nested cloud error
// nests its own debug form.
TEST(ManagerError, DisplayAndDebugForms) {
    struct Case {
        ManagerError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {ManagerError::IndexNotLoaded{"do\"cs"}, "Index not loaded: do\"cs",
         R"(IndexNotLoaded("do\"cs"))"},
        {ManagerError::CloudError{cloud::CloudError::InvalidResponse{"HTTP 500: x"}},
         "Cloud error: Invalid response: HTTP 500: x",
         R"(CloudError(InvalidResponse("HTTP 500: x")))"},
        {ManagerError::DeserializationError{"invalid magic number"},
         "Deserialization error: invalid magic number",
         R"(DeserializationError("invalid magic number"))"},
        {ManagerError::QueryError{"bad\nvector"}, "Query error: bad\nvector",
         R"(QueryError("bad\nvector"))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

using namespace std::chrono_literals;
using testing::FixedWallClock;
using testing::ManualClock;
using testing::RecordedRequest;
using testing::utc;

// Usage reports are told apart from other requests only by a body starting with exactly this text;
// service_calls skips these bodies and reports keeps them.
constexpr std::string_view REPORT = R"({"action":"reportUsage",)";

// Two documents on orthogonal embeddings, so top_ids' vector {1, 0} ranks "a" first. CHANGED_DOCS
// adds "new", which the tests expect to rank above "a" for that same query.
const char* const DOCS = R"({"name": "docs", "documents": [
    {"id": "a", "text": "red apples", "embedding": [1.0, 0.0]},
    {"id": "b", "text": "green pears", "embedding": [0.0, 1.0]}]})";
const char* const CHANGED_DOCS = R"({"name": "docs", "documents": [
    {"id": "a", "text": "red apples", "embedding": [1.0, 0.0]},
    {"id": "b", "text": "green pears", "embedding": [0.0, 1.0]},
    {"id": "new", "text": "a new document", "embedding": [5.0, 0.0]}]})";

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// What the managers asked of the service, usage reports left out: the action or the GET path.
std::vector<std::string> service_calls() {
    std::vector<std::string> out;
    for (const RecordedRequest& request : shared_double().requests()) {
        if (request.body.starts_with(REPORT)) continue;
        if (request.method == "GET") {
            // Keeps the path up to the first '/' found from index 7 on, so "/files/index/x"
            // becomes "/files/index". A path with no such '/' is kept whole.
            out.push_back(request.path.substr(0, request.path.find('/', 7)));
        } else {
            // 10 is the length of "action":", so start lands on the first letter of the action
            // name; a body {"action":"getIndex",...} gives getIndex.
            const std::size_t start = request.body.find(R"("action":")") + 10;
            out.push_back(request.body.substr(start, request.body.find('"', start) - start));
        }
    }
    return out;
}

std::size_t count(const std::vector<std::string>& calls, std::string_view call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// Bodies of the usage reports that contain every one of `parts`.
std::vector<std::string> reports(std::initializer_list<std::string_view> parts) {
    std::vector<std::string> out;
    for (const RecordedRequest& request : shared_double().requests()) {
        if (!request.body.starts_with(REPORT)) continue;
        bool all = true;
        for (std::string_view part : parts) all = all && contains(request.body, part);
        if (all) out.push_back(request.body);
    }
    return out;
}

// Events are posted in the background: waits until `ready` holds, for a few seconds at most.
bool eventually(const std::function<bool()>& ready) {
    // 400 checks 25 ms apart, about 10 s in all, then one last check whose result is returned.
    for (int i = 0; i < 400 && !ready(); ++i) std::this_thread::sleep_for(25ms);
    return ready();
}

// The manager's polling and flushing run on a clock that the tests move by hand.
class ManagerWithDouble : public ::testing::Test {
  protected:
    // Resetting and storing DOCS gives each test the same start. Expected call counts, such as two
    // getIndex after one poll, rely on it.
    void SetUp() override {
        shared_double().reset();
        shared_double().put_index(DOCS);
    }

    // Every manager shares runtime_ and clock_'s timers. client_id is what its usage reports carry
    // as "clientId".
    std::unique_ptr<IndexManager> manager(std::string client_id = "client-1") {
        return std::make_unique<IndexManager>("test-project", std::string(SHARED_PROJECT_KEY),
                                              shared_double().manage_url(), &runtime_,
                                              std::move(client_id), clock_.timers());
    }

    // Queries "docs" with the text "new" and the vector {1, 0} for the k best and returns their
    // ids in result order. A failed query is recorded as a test failure and yields an empty list.
    std::vector<std::string> top_ids(IndexManager& m, std::size_t k = 1) {
        const std::vector<float> vector{1.0f, 0.0f};
        const auto result = m.query("docs", {.text = "new", .top_k = k, .embedding = vector});
        EXPECT_TRUE(result) << result.error().display();
        std::vector<std::string> ids;
        if (result) {
            for (const QueryResultDocumentInfo& doc : result->docs) ids.push_back(doc.id);
        }
        return ids;
    }

    ManualClock clock_;
    net::Runtime runtime_{2};
};

// The period is 60 s. Loading fetches the description once and downloads once. The poll at 60 s
// finds the same update time, leaving getIndex at 2 and the index file at 1. The poll at 120 s
// sees CHANGED_DOCS, and its refresh fetches the description again and downloads both files,
// ending at 4 getIndex and 2 of each file. Meanwhile the reader thread's queries must only ever
// see the old index or the new one.
TEST_F(ManagerWithDouble, PollingSwapsInAChangeWhileQueriesGoOn) {
    FixedWallClock wall(utc("2030-01-01T00:00:00Z"));
    auto m = manager();
    const auto start = clock_.now();
    // block_on waits for the load to finish; true turns polling on with a 60 s period, as the
    // first deadline shows.
    ASSERT_TRUE(runtime_.block_on(m->load_index("docs", true, 60)));
    ASSERT_TRUE(clock_.await_deadlines({start + 60s}));
    EXPECT_EQ(m->get_index_info("docs")->updated_at, "2030-01-01T00:00:00Z");

    // An unchanged index: one description request, nothing downloaded, the copy kept.
    wall.set(utc("2030-01-01T00:01:00Z"));
    clock_.advance(60s);
    ASSERT_TRUE(clock_.await_deadlines({start + 120s}));
    std::vector<std::string> calls = service_calls();
    EXPECT_EQ(count(calls, "getIndex"), 2u);
    EXPECT_EQ(count(calls, "/files/index"), 1u);
    EXPECT_EQ(m->get_index_info("docs")->updated_at, "2030-01-01T00:00:00Z");

    // A change: downloaded and swapped in while another thread keeps querying. Its queries
    // start the counter flush, whose wait is on the same clock.
    std::mutex seen_mutex;
    // Shared with the reader thread, so every access takes seen_mutex.
    std::vector<std::vector<std::string>> seen;
    const auto seen_count = [&] {
        std::lock_guard lock(seen_mutex);
        return seen.size();
    };
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            std::vector<std::string> ids = top_ids(*m);
            {
                std::lock_guard lock(seen_mutex);
                seen.push_back(std::move(ids));
            }
            std::this_thread::sleep_for(10ms);  // each query posts a usage report
        }
    });
    // Waiting for one read before storing the change makes the first entry of seen come from the
    // old index.
    const bool reading = eventually([&] { return seen_count() > 0; });
    shared_double().put_index(CHANGED_DOCS);
    wall.set(utc("2030-01-01T00:02:00Z"));
    clock_.advance(60s);
    // The counter flush's next wait ends at 125 s and the poll's next tick is at 180 s. The read
    // count is taken once both are pending.
    const bool parked = clock_.await_deadlines({start + 125s, start + 180s});
    const std::size_t before_swap = seen_count();
    // Two reads more: the second began after the swap.
    const bool read_after = eventually([&] { return seen_count() > before_swap + 1; });
    stop = true;
    reader.join();
    ASSERT_TRUE(reading);
    ASSERT_TRUE(parked);
    ASSERT_TRUE(read_after);
    EXPECT_EQ(top_ids(*m), std::vector<std::string>{"new"});
    // Every read returned one whole index, "a" first and "new" last, never an empty result from an
    // error or a mix of the two.
    EXPECT_EQ(seen.front(), std::vector<std::string>{"a"});
    EXPECT_EQ(seen.back(), std::vector<std::string>{"new"});
    for (const auto& ids : seen) {
        EXPECT_TRUE(ids == std::vector<std::string>{"a"} || ids == std::vector<std::string>{"new"});
    }
    EXPECT_EQ(m->get_index_info("docs")->updated_at, "2030-01-01T00:02:00Z");
    EXPECT_EQ(m->get_index_info("docs")->doc_count, 3u);
    calls = service_calls();
    EXPECT_EQ(count(calls, "getIndex"), 4u);  // the poll, then the refresh's own
    EXPECT_EQ(count(calls, "/files/index"), 2u);
    EXPECT_EQ(count(calls, "/files/docs"), 2u);

    // The poll at 60 s reports changed false and the one at 120 s changed true, each exactly once.
    EXPECT_TRUE(eventually([] {
        return reports(
                   {R"("changed":false,"clientId":"client-1","eventType":"index.auto_refresh")"})
                       .size() == 1 &&
               reports({R"("changed":true,"clientId":"client-1","eventType":"index.auto_refresh")"})
                       .size() == 1;
    }));
}

// Ticks stay on start plus whole periods. Ticks that a clock jump passed over still run, one step
// each, rather than being dropped. So after the 3 s jump, getIndex reaches 5: the load's request
// plus polls at 1, 2, 3 and 4 s.
TEST_F(ManagerWithDouble, PollingKeepsAFixedScheduleOfAtLeastOneSecondUntilTheUnload) {
    auto m = manager();
    const auto start = clock_.now();
    // A period of 0 counts as 1 second.
    ASSERT_TRUE(runtime_.block_on(m->load_index("docs", true, 0)));
    ASSERT_TRUE(clock_.await_deadlines({start + 1s}));
    clock_.advance(1s);
    ASSERT_TRUE(clock_.await_deadlines({start + 2s}));
    EXPECT_EQ(count(service_calls(), "getIndex"), 2u);

    // Ticks missed while the clock jumped (those at 2, 3 and 4 s) come at once, one step each.
    clock_.advance(3s);
    ASSERT_TRUE(clock_.await_deadlines({start + 5s}));
    EXPECT_EQ(count(service_calls(), "getIndex"), 5u);

    // The unload stops the task: its wait ends, and no later tick polls.
    ASSERT_TRUE(m->unload_index("docs"));
    // After the unload no timer is pending, and advancing an hour adds no requests.
    ASSERT_TRUE(clock_.await_deadlines({}));
    clock_.advance(1h);
    EXPECT_TRUE(clock_.deadlines().empty());
    EXPECT_EQ(count(service_calls(), "getIndex"), 5u);
}

// The one queued 500 answer makes the poll at 1 s fail and log, while the loaded index keeps
// answering queries. The poll at 2 s succeeds, for 3 getIndex counting the load's. The manager
// lives in an inner block so it is gone before the warnings are checked.
TEST_F(ManagerWithDouble, FailedPollingStepLogsAWarningAndTheIndexKeepsServing) {
    testing::LogRecords warnings(log::Level::Warn);
    {
        auto m = manager();
        const auto start = clock_.now();
        ASSERT_TRUE(runtime_.block_on(m->load_index("docs", true, 1)));
        shared_double().fail(
            R"({"action": "getIndex", "answers": [{"status": 500, "body": "oops"}]})");
        ASSERT_TRUE(clock_.await_deadlines({start + 1s}));
        clock_.advance(1s);
        ASSERT_TRUE(clock_.await_deadlines({start + 2s}));
        // The query starts the counter flush, whose first wait ends 5 s later.
        EXPECT_EQ(top_ids(*m), std::vector<std::string>{"a"});
        ASSERT_TRUE(clock_.await_deadlines({start + 2s, start + 6s}));
        // The next step tries again, and succeeds.
        clock_.advance(1s);
        ASSERT_TRUE(clock_.await_deadlines({start + 3s, start + 6s}));
        EXPECT_EQ(count(service_calls(), "getIndex"), 3u);
    }
    // The logged text carries the error's debug form; its status text comes from the double's
    // answer, as the failure set up gives only 500 and a body.
    EXPECT_EQ(warnings.records(),
              std::vector<std::string>{
                  "warn vorn::manager::indexmanager Auto-refresh error for docs: "
                  R"(CloudError(InvalidResponse("HTTP 500 Internal Server Error: oops")))"});
}

// The hang answer leaves the poll at 1 s unanswered until its check gives up after three 1 s
// periods, 3000 ms, at 4 s. Waiting for the second getIndex makes sure the hanging request reached
// the double before the clock moves.
TEST_F(ManagerWithDouble, PollingStepWithoutAnAnswerEndsAndPollingGoesOn) {
    testing::LogRecords warnings(log::Level::Warn);
    {
        auto m = manager();
        const auto start = clock_.now();
        ASSERT_TRUE(runtime_.block_on(m->load_index("docs", true, 1)));
        shared_double().fail(R"({"action": "getIndex", "answers": [{"hang": true}]})");
        ASSERT_TRUE(clock_.await_deadlines({start + 1s}));
        clock_.advance(1s);
        // The step's check waits for its answer for three periods.
        ASSERT_TRUE(clock_.await_deadlines({start + 4s}));
        ASSERT_TRUE(eventually([] { return count(service_calls(), "getIndex") == 2; }));
        clock_.advance(3s);
        // The ticks missed meanwhile (at 2, 3 and 4 s) poll at once, one step each.
        ASSERT_TRUE(clock_.await_deadlines({start + 5s}));
        EXPECT_EQ(count(service_calls(), "getIndex"), 5u);
        EXPECT_EQ(top_ids(*m), std::vector<std::string>{"a"});
    }
    EXPECT_EQ(warnings.records(),
              std::vector<std::string>{
                  "warn vorn::manager::indexmanager Auto-refresh error for docs: "
                  R"(CloudError(RequestFailed(HttpError("the getIndex check took longer than )"
                  R"(3000 ms"))))"});
}

// Both managers load without polling on a 600 s period, so only query-driven flush timers appear.
// After the first query, a flush posts the counts every 5 s and skips periods with nothing
// counted. Dropping a manager posts a final flush only if counts remain, and always one unload
// report per client.
TEST_F(ManagerWithDouble, CountersFlushEveryPeriodAfterAQueryAndOnDrop) {
    auto querying = manager("querying");
    auto idle = manager("idle");
    ASSERT_TRUE(runtime_.block_on(querying->load_index("docs", false, 600)));
    ASSERT_TRUE(runtime_.block_on(idle->load_index("docs", false, 600)));
    const auto start = clock_.now();
    EXPECT_EQ(top_ids(*querying), std::vector<std::string>{"a"});
    // Only the manager that was queried runs a flush task.
    ASSERT_TRUE(clock_.await_deadlines({start + 5s}));

    clock_.advance(5s);
    ASSERT_TRUE(clock_.await_deadlines({start + 10s}));
    const std::vector<std::string> periodic =
        reports({R"("eventType":"index.usage.periodic_flush")"});
    ASSERT_EQ(periodic.size(), 1u);
    EXPECT_TRUE(contains(periodic[0], R"("clientId":"querying","docsEmbedded":0,)")) << periodic[0];
    EXPECT_TRUE(contains(periodic[0], R"("queryCount":1,)")) << periodic[0];
    EXPECT_TRUE(contains(periodic[0], R"("tokensEstimated":0})")) << periodic[0];
    EXPECT_FALSE(contains(periodic[0], "indexName")) << periodic[0];

    // Counters at zero: later periods post nothing, and the drops post the unloads alone.
    clock_.advance(5s);
    ASSERT_TRUE(clock_.await_deadlines({start + 15s}));
    // The reports are read right after the resets without waiting, so each drop's reports must
    // already be posted when its manager is destroyed.
    querying.reset();
    idle.reset();
    EXPECT_TRUE(clock_.deadlines().empty());
    EXPECT_EQ(reports({"periodic_flush"}).size(), 1u);
    EXPECT_TRUE(reports({"final_flush"}).empty());

    auto dropping = manager("dropping");
    ASSERT_TRUE(runtime_.block_on(dropping->load_index("docs", false, 600)));
    // Two queries and no clock move, so no periodic flush runs and both count only in the final
    // flush.
    top_ids(*dropping);
    top_ids(*dropping);
    dropping.reset();
    const std::vector<std::string> final = reports({R"("eventType":"index.usage.final_flush")"});
    ASSERT_EQ(final.size(), 1u);
    EXPECT_TRUE(contains(final[0], R"("clientId":"dropping",)")) << final[0];
    EXPECT_TRUE(contains(final[0], R"("queryCount":2,)")) << final[0];
    // Each of the three clients must have posted exactly one unload report.
    for (const std::string client : {"querying", "idle", "dropping"}) {
        const std::string id = R"("clientId":")" + client + R"(",)";
        EXPECT_EQ(reports({id, R"("eventType":"index.unload")"}).size(), 1u) << client;
    }
}

}  // namespace
}  // namespace vorn::manager
