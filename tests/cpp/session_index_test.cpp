/*
 * Exercises SessionIndex against the shared service double. Each fixture test resets the double,
 * opens a session named "my session" on its management URL, drives add, load, push, query and
 * delete, and then reads what the double recorded. Requests are told apart by how their JSON
 * bodies begin, pushLocalIndex or reportUsage, and reports further by their eventType. Usage
 * reports are posted in the background, so checks that one arrived poll with eventually, and
 * checks that none arrived wait with settle first. The periodic counter flush runs on a
 * ManualClock that only the test moves.
 */
#include "session/session_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "manual_clock.h"
#include "net/runtime.h"
#include "service_double.h"

namespace vorn::session {
namespace {

using testing::RecordedRequest;
using testing::shared_double;
using testing::SHARED_PROJECT_KEY;

// Bodies begin with the action key, so a prefix match on these strings classifies each recorded
// request.
constexpr std::string_view PUSH_PREFIX = R"({"action":"pushLocalIndex",)";
constexpr std::string_view REPORT_PREFIX = R"({"action":"reportUsage",)";

// Each row becomes one batch row of its own width: append_rows(1, row.size()) gives the
// destination and the row's floats are copied there.
VectorBatch batch_of(const std::vector<Vector>& rows) {
    VectorBatch batch;
    for (const Vector& row : rows)
        std::copy(row.begin(), row.end(), batch.append_rows(1, row.size()));
    return batch;
}

// compare clamps the length to what the text holds, so a text shorter than the prefix simply fails
// to match.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Bodies of the recorded requests that start with `prefix` and contain `part`.
std::vector<std::string> bodies(std::string_view prefix, std::string_view part = "") {
    // Each call fetches every request recorded since the last reset, so repeated calls see the
    // growing list.
    std::vector<std::string> out;
    for (const RecordedRequest& request : shared_double().requests()) {
        if (starts_with(request.body, prefix) && contains(request.body, part)) {
            out.push_back(request.body);
        }
    }
    return out;
}

std::vector<std::string> reports(std::string_view event_type) {
    // reports("session.load") keeps report bodies containing "eventType":"session.load" with the
    // closing quote, so a longer event name that starts the same way does not match.
    return bodies(REPORT_PREFIX, R"("eventType":")" + std::string(event_type) + "\"");
}

// What the session asked of the service, usage reports left out: the action or the GET path.
std::vector<std::string> service_calls() {
    std::vector<std::string> out;
    for (const RecordedRequest& request : shared_double().requests()) {
        if (starts_with(request.body, REPORT_PREFIX)) continue;
        if (request.method == "GET") {
            // The path is cut at the first '/' from index 7, past "/files/": "/files/docs/abc"
            // becomes "/files/docs" and "/files/index/abc" becomes "/files/index".
            out.push_back("GET " + request.path.substr(0, request.path.find('/', 7)));
        } else {
            // 10 is the length of the text "action":" itself, so start is the first character of
            // the value, which runs to the next quote, e.g. getIndexUrl.
            const std::size_t start = request.body.find(R"("action":")") + 10;
            out.push_back(request.body.substr(start, request.body.find('"', start) - start));
        }
    }
    return out;
}

// Reports are posted in the background: waits until `ready` holds, for a few seconds at most.
bool eventually(const std::function<bool()>& ready) {
    // Returns as soon as ready holds; 200 tries 25 ms apart bound the wait at about five seconds
    // before a last check.
    for (int i = 0; i < 200; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ready();
}

// Lets posts still in flight arrive before a test checks that one was not sent.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// Keys stand in alphabetical order around the given docs array, with the client, index name and
// project the fixture's session uses, so a test can compare the whole body byte for byte.
std::string push_body(std::string_view docs) {
    return std::string(PUSH_PREFIX) + R"("clientId":"client-1","docs":)" + std::string(docs) +
           R"(,"indexName":"my session","projectId":"test-project","sdkVersion":"0.7.0"})";
}

class SessionWithDouble : public ::testing::Test {
  protected:
    // The double is shared by every test, so resetting keeps requests of earlier tests out of
    // every count here.
    void SetUp() override { shared_double().reset(); }

    std::unique_ptr<SessionIndex> session() {
        // The session uses the shared project key, posts to the double's management URL, runs
        // background work on runtime_ and takes its timers from clock_.
        auto created = SessionIndex::create(
            "my session", "custom", "test-project", std::string(SHARED_PROJECT_KEY),
            shared_double().manage_url(), &runtime_, "client-1", clock_.timers());
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(created) << created.error().display();
        return std::move(*created);
    }

    // The counter flush waits on a clock that only the tests move.
    testing::ManualClock clock_;
    net::Runtime runtime_{2};
};

TEST(SessionError, DisplayForms) {
    struct Case {
        SessionError error;
        const char* display;
    };
    const Case cases[] = {
        {SessionError::Cloud{cloud::CloudError::IndexNotFound{"docs"}},
         "Cloud error: Index not found: docs"},
        {SessionError::Deserialization{"invalid magic number"},
         "Deserialization error: invalid magic number"},
        {SessionError::Invalid{"No documents"}, "No documents"},
    };
    // Cloud and deserialization errors carry a prefix in their display text; Invalid shows its
    // message alone.
    for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(SessionIndexCreate, AcceptsExactlyTheThreeModelIds) {
    struct Case {
        const char* model_id;
        bool valid;
    };
    // Matching is exact: different case, the empty string and a trailing space are all refused.
    const Case cases[] = {{"vorn-minilm", true}, {"vorn-mediumlm", true},
                          {"custom", true},      {"Custom", false},
                          {"", false},           {"vorn-minilm ", false}};
    for (const Case& c : cases) {
        // Without a runtime nothing runs in the background, so nothing is posted.
        auto created =
            SessionIndex::create("s", c.model_id, "p", "k", std::nullopt, nullptr, std::nullopt);
        EXPECT_EQ(created.has_value(), c.valid) << c.model_id;
        if (!c.valid) {
            EXPECT_EQ(created.error().display(), "Invalid model_id '" + std::string(c.model_id) +
                                                     "'. Expected 'vorn-minilm', "
                                                     "'vorn-mediumlm', or 'custom'.");
        }
    }
}

TEST_F(SessionWithDouble, LoadOfAMissingIndexGivesZeroAndChangesNothing) {
    auto s = session();
    ASSERT_TRUE(s->add_docs({{"a", "apples", std::nullopt, std::nullopt}}, batch_of({{1.0f}}),
                            std::nullopt));
    // After the reset the double has no index named "missing", so the load succeeds with zero
    // documents instead of failing.
    const auto loaded = runtime_.block_on(s->load_index("missing"));
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, 0u);
    EXPECT_EQ(s->doc_count(), 1u);
    EXPECT_EQ(s->get_docs(std::nullopt).size(), 1u);
    settle();
    // Only the URL lookup reached the service: no file was fetched, and the next check shows no
    // load event either.
    EXPECT_EQ(service_calls(), std::vector<std::string>{"getIndexUrl"});
    EXPECT_TRUE(reports("session.load").empty());
}

TEST_F(SessionWithDouble, FailedLoadLeavesTheTableAndSendsNoEvent) {
    struct Case {
        const char* fault;
        const char* message;
    };
    const Case cases[] = {
        {R"({"action": "getIndexUrl", "answers": [{"status": 500, "body": "oops"}]})",
         "Cloud error: Invalid response: HTTP 500 Internal Server Error: oops"},
        {R"({"path": "/files/docs/", "answers": [{"status": 503, "body": "busy"}]})",
         "Cloud error: Invalid response: "},
        {R"({"path": "/files/index/", "answers": [{"status": 200, "body": "not a container"}]})",
         "Deserialization error: invalid magic number"},
        // A record that names a document the documents file lacks is refused whole.
        {R"({"path": "/files/docs/", "answers": [{"status": 200, "body": "[{\"id\": \"z\", )"
         R"(\"text\": \"x\"}]"}]})",
         "Deserialization error: Invalid serialized index: missing document for id: b"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh double holding index "docs" with one document "b", and a
        // fresh session whose local document "a" has dimension one.
        shared_double().reset();
        shared_double().put_index(R"({"name": "docs", "documents": [{"id": "b", "text": "x"}]})");
        auto s = session();
        ASSERT_TRUE(s->add_docs({{"a", "apples", std::nullopt, std::nullopt}}, batch_of({{1.0f}}),
                                std::nullopt));
        // The rule scripts its answers for requests matching its action or path, so only that step
        // of the load goes wrong while the others are served normally.
        shared_double().fail(c.fault);
        const auto loaded = runtime_.block_on(s->load_index("docs"));
        ASSERT_FALSE(loaded) << c.fault;
        // Only the prefix is compared, so the 503 case checks just the error kind.
        EXPECT_TRUE(starts_with(loaded.error().display(), c.message)) << loaded.error().display();
        EXPECT_EQ(s->get_docs(std::nullopt).size(), 1u) << c.fault;
        // The local index is as it was: the same document, the same dimension.
        EXPECT_EQ(s->doc_count(), 1u) << c.fault;
        // A one-dimensional query succeeds only if the local index kept its dimension of one.
        const Vector query_vector{1.0f};
        const auto hits = s->query({.text = "apples", .top_k = 5, .embedding = query_vector});
        ASSERT_TRUE(hits) << c.fault << ": " << hits.error().display();
        ASSERT_EQ(hits->docs.size(), 1u) << c.fault;
        EXPECT_EQ(hits->docs[0].id, "a") << c.fault;
        // settle lets a late report arrive before the check that none was sent.
        settle();
        EXPECT_TRUE(reports("session.load").empty()) << c.fault;
    }
}

TEST_F(SessionWithDouble, TwoLoadsLeaveTheIndexWithTheSecondAndTheTableWithBoth) {
    // A record without vectors first, then one of an unknown model, which loads as custom.
    shared_double().put_index(R"({"name": "bare", "documents": [{"id": "c", "text": "cars"}]})");
    shared_double().put_index(
        R"({"name": "fruit", "modelId": "someone-elses-model", "documents": [)"
        R"({"id": "a", "text": "red apples", "embedding": [1.0, 0.0]},)"
        R"({"id": "b", "text": "green pears", "metadata": {"kind": "fruit"},)"
        R"( "embedding": [0.0, 0.1]}]})");
    auto s = session();

    // "bare" yields one document; after "fruit" doc_count is 2, not 3, so the index holds only the
    // second load.
    const auto first = runtime_.block_on(s->load_index("bare"));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, 1u);
    EXPECT_EQ(s->doc_count(), 1u);
    const auto second = runtime_.block_on(s->load_index("fruit"));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(*second, 2u);
    EXPECT_EQ(s->doc_count(), 2u);
    EXPECT_EQ(s->name(), "my session");

    std::vector<std::string> ids;
    // The table keeps all three documents, a, b and c, and none of them comes back with an
    // embedding.
    for (const DocumentInfo& doc : s->get_docs(std::nullopt)) {
        EXPECT_FALSE(doc.embedding.has_value());
        ids.push_back(doc.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    const Vector query_vector{1.0f, 0.0f};
    // Only a and b come back, from the index of the second load; c lives in the table only. With
    // query (1, 0), a, whose vector equals the query, ranks above b at (0, 0.1).
    const auto hits = s->query({.text = "apples cars", .top_k = 5, .embedding = query_vector});
    ASSERT_TRUE(hits) << hits.error().display();
    std::vector<std::string> hit_ids;
    for (const QueryResultDocumentInfo& hit : hits->docs) hit_ids.push_back(hit.id);
    EXPECT_EQ(hit_ids, (std::vector<std::string>{"a", "b"}));

    // Per load: the URLs, then the two files (in either order); never the description.
    std::vector<std::string> calls = service_calls();
    // calls[0] and calls[3] are the URL lookups; sorting positions 1–2 and 4–5 removes the
    // arbitrary order of each load's two file fetches.
    ASSERT_EQ(calls.size(), 6u);
    std::sort(calls.begin() + 1, calls.begin() + 3);
    std::sort(calls.begin() + 4, calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::string>{"getIndexUrl", "GET /files/docs", "GET /files/index",
                                        "getIndexUrl", "GET /files/docs", "GET /files/index"}));
    EXPECT_TRUE(eventually([] { return reports("session.load").size() == 2; }));
    // One load report per load, carrying docCount 1 and 2 respectively.
    EXPECT_EQ(bodies(REPORT_PREFIX, R"("docCount":1,"eventType":"session.load")").size(), 1u);
    EXPECT_EQ(bodies(REPORT_PREFIX, R"("docCount":2,"eventType":"session.load")").size(), 1u);

    // The push sends the table: no vector for the first record's document.
    const auto pushed = runtime_.block_on(s->push_index());
    ASSERT_TRUE(pushed) << pushed.error().display();
    // The push counts the table's three documents, not the two in the index.
    EXPECT_EQ(pushed->doc_count, 3u);
    const std::vector<std::string> push = bodies(PUSH_PREFIX);
    ASSERT_EQ(push.size(), 1u);
    // 0.1f widened to double prints as 0.10000000149011612, and c, which had no vector, goes out
    // with an empty embedding array.
    for (const char* doc :
         {R"({"embedding":[1.0,0.0],"id":"a","metadata":null,"text":"red apples"})",
          R"({"embedding":[0.0,0.10000000149011612],"id":"b","metadata":{"kind":"fruit"},)"
          R"("text":"green pears"})",
          R"({"embedding":[],"id":"c","metadata":null,"text":"cars"})"}) {
        EXPECT_TRUE(contains(push[0], doc)) << doc << "\n" << push[0];
    }
}

TEST_F(SessionWithDouble, PushBodiesByteForByte) {
    struct Case {
        const char* what;
        DocumentInfo doc;
        Vector embedding;
        const char* docs;
    };
    // Metadata given as b then a must come out sorted; 1e-7f widened prints as
    // 1.0000000116860974e-07; in the last case the document's own 9.0 is ignored for the 3.0 of
    // the batch.
    const Case cases[] = {
        {"sorted metadata, widened floats",
         {"a", "apples", Metadata{{"b", "2"}, {"a", "1"}}, std::nullopt},
         {0.5f, 0.1f},
         R"([{"embedding":[0.5,0.10000000149011612],"id":"a","metadata":{"a":"1","b":"2"},)"
         R"("text":"apples"}])"},
        {"no metadata is null",
         {"b", "", std::nullopt, std::nullopt},
         {1.0f, -2.5f},
         R"([{"embedding":[1.0,-2.5],"id":"b","metadata":null,"text":""}])"},
        {"empty metadata, escaped text",
         {"c\"", "say \"hi\"\n", Metadata{}, std::nullopt},
         {1e-7f},
         R"([{"embedding":[1.0000000116860974e-07],"id":"c\"","metadata":{},)"
         R"("text":"say \"hi\"\n"}])"},
        {"the stored embedding, not the document's own",
         {"d", "x", std::nullopt, Vector{9.0f}},
         {3.0f},
         R"([{"embedding":[3.0],"id":"d","metadata":null,"text":"x"}])"},
    };
    for (const Case& c : cases) {
        shared_double().reset();
        // A reset and a new session per case leave exactly one push among the recorded requests.
        auto s = session();
        ASSERT_TRUE(s->add_docs({c.doc}, batch_of({c.embedding}), std::nullopt)) << c.what;
        const auto pushed = runtime_.block_on(s->push_index());
        ASSERT_TRUE(pushed) << c.what << ": " << pushed.error().display();
        EXPECT_EQ(pushed->index_name, "my session");
        EXPECT_EQ(pushed->doc_count, 1u);
        EXPECT_EQ(pushed->status, "building");
        EXPECT_FALSE(pushed->job_id.empty());

        const std::vector<RecordedRequest> requests = shared_double().requests();
        const auto push = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
            return starts_with(r.body, PUSH_PREFIX);
        });
        ASSERT_NE(push, requests.end()) << c.what;
        EXPECT_EQ(push->body, push_body(c.docs)) << c.what;
        EXPECT_EQ(push->path, "/v1/manage");
        // The project key must travel as an x-project-key header; header() matches the name
        // without case.
        ASSERT_NE(push->header("x-project-key"), nullptr);
        EXPECT_EQ(*push->header("x-project-key"), SHARED_PROJECT_KEY);
        // The counters of the add went out, awaited, before the push.
        const auto final_flush = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
            return contains(r.body, R"("eventType":"session.usage.final_flush")");
        });
        // Iterator distances are positions in arrival order; a missing final flush yields the end
        // position, which is never below the push's, so the check fails.
        EXPECT_LT(final_flush - requests.begin(), push - requests.begin()) << c.what;
    }
}

TEST_F(SessionWithDouble, PushAfterAFailedAnswerSendsTheSameDocumentsAgain) {
    struct Case {
        const char* answer;
        const char* message;
    };
    const Case cases[] = {
        {R"({"status": 500, "body": "oops"})",
         "Cloud error: Invalid response: HTTP 500 Internal Server Error: oops"},
        {R"({"status": 200, "body": {"jobId": "job-9"}})",
         "Cloud error: Invalid response: Failed to parse response for 'pushLocalIndex': "},
        {R"({"status": 401, "body": "who?"})", "Cloud error: "},
    };
    // One session and its two documents serve every failed attempt and the final push.
    auto s = session();
    ASSERT_TRUE(s->add_docs(
        {{"a", "apples", std::nullopt, std::nullopt}, {"b", "pears", std::nullopt, std::nullopt}},
        batch_of({{1.0f}, {2.0f}}), std::nullopt));
    for (const Case& c : cases) {
        // Each case scripts one answer for pushLocalIndex: a 500, a 200 whose body the client
        // cannot parse as a push result, and a 401.
        shared_double().fail(R"({"action": "pushLocalIndex", "answers": [)" +
                             std::string(c.answer) + "]}");
        const auto failed = runtime_.block_on(s->push_index());
        ASSERT_FALSE(failed) << c.answer;
        EXPECT_TRUE(starts_with(failed.error().display(), c.message)) << failed.error().display();
    }
    const auto pushed = runtime_.block_on(s->push_index());
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_EQ(pushed->doc_count, 2u);
    EXPECT_EQ(s->get_docs(std::nullopt).size(), 2u);

    const std::vector<std::string> pushes = bodies(PUSH_PREFIX);
    // Three failed pushes and the successful one; equal body lengths show the same documents went
    // out each time.
    ASSERT_EQ(pushes.size(), 4u);
    for (const std::string& body : pushes) EXPECT_EQ(body.size(), pushes[0].size());
    // One final flush for the counters of the add; the later pushes found them at zero.
    EXPECT_EQ(reports("session.usage.final_flush").size(), 1u);
    // Only the successful push yields a push_index report; settle and the recheck show that no
    // failed attempt adds one late.
    EXPECT_TRUE(eventually([] { return reports("session.push_index").size() == 1; }));
    settle();
    EXPECT_EQ(reports("session.push_index").size(), 1u);
}

TEST_F(SessionWithDouble, EmptyPushFailsLocallyAfterTheFinalUsageReport) {
    auto s = session();
    ASSERT_TRUE(s->add_docs({{"a", "ten bytes.", std::nullopt, std::nullopt}}, batch_of({{1.0f}}),
                            std::nullopt));
    // Deleting the only document leaves the session empty, so both pushes below fail locally.
    EXPECT_EQ(s->delete_docs({"a"}), 1u);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto pushed = runtime_.block_on(s->push_index());
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().display(),
                  "No documents in session index. Add documents before pushing.");
    }
    const std::vector<std::string> flushes = reports("session.usage.final_flush");
    ASSERT_EQ(flushes.size(), 1u);  // the second push found the counters at zero
    // The final flush still carries the add's counters: one document embedded and, as expected
    // here, 2 estimated tokens for the ten-byte text.
    EXPECT_TRUE(contains(flushes[0], R"("docsEmbedded":1,)")) << flushes[0];
    EXPECT_TRUE(contains(flushes[0], R"("queryCount":0,)")) << flushes[0];
    EXPECT_TRUE(contains(flushes[0], R"("tokensEstimated":2})")) << flushes[0];
    EXPECT_TRUE(contains(flushes[0], R"("indexName":"my session","modelId":"custom",)"))
        << flushes[0];
    // No push request reached the double, since the empty session is refused before sending.
    EXPECT_TRUE(bodies(PUSH_PREFIX).empty());
}

TEST_F(SessionWithDouble, CountersFlushPeriodicallyAfterAnAdd) {
    using namespace std::chrono_literals;
    auto s = session();
    const auto start = clock_.now();
    // Texts of 10, 11 and 9 bytes; the periodic report below expects 3 documents embedded and 6
    // estimated tokens.
    ASSERT_TRUE(s->add_docs({{"a", "red apples", std::nullopt, std::nullopt},
                             {"b", "green pears", std::nullopt, std::nullopt},
                             {"c", "blue cars", std::nullopt, std::nullopt}},
                            batch_of({{1.0f}, {2.0f}, {3.0f}}), std::nullopt));
    // The first deadline is at start + 5s; until the clock moves past it no periodic report
    // exists.
    ASSERT_TRUE(clock_.await_deadlines({start + 5s}));
    EXPECT_TRUE(reports("session.usage.periodic_flush").empty());
    clock_.advance(5s);
    // Advancing 5s lets the flush run; waiting for the next deadline at start + 10s comes before
    // reading exactly one periodic report.
    ASSERT_TRUE(clock_.await_deadlines({start + 10s}));
    const std::vector<std::string> flushes = reports("session.usage.periodic_flush");
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_TRUE(contains(flushes[0], R"("clientId":"client-1","docsEmbedded":3,)")) << flushes[0];
    EXPECT_TRUE(contains(flushes[0], R"("indexName":"my session","modelId":"custom",)"))
        << flushes[0];
    EXPECT_TRUE(contains(flushes[0], R"("queryCount":0,)")) << flushes[0];
    EXPECT_TRUE(contains(flushes[0], R"("tokensEstimated":6})")) << flushes[0];
}

TEST_F(SessionWithDouble, DropPostsTheUnloadEventAndTheRemainingCounters) {
    {
        // The inner scope destroys the session before the checks, which read the reports at once,
        // without eventually.
        auto s = session();
        ASSERT_TRUE(s->add_docs({{"a", "apples", std::nullopt, std::nullopt}}, batch_of({{1.0f}}),
                                std::nullopt));
    }
    // The drop waited for both posts.
    EXPECT_EQ(reports("session.unload").size(), 1u);
    const std::vector<std::string> flushes = reports("session.usage.final_flush");
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_TRUE(contains(flushes[0], R"("docsEmbedded":1,)")) << flushes[0];
}

}  // namespace
}  // namespace vorn::session
