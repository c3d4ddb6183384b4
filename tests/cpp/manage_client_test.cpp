/*
 * Exercises ManageClient against a shared in-process HTTP service double, along with a few free
 * functions the client builds on. Each fixture test resets the double and scripts answers for one
 * action or URL path with rule or on_action. It then runs a client coroutine to completion on a
 * runtime and checks the decoded result or error text, the exact request bodies the double
 * recorded, and the waits the client asked for. FakeTime replaces the client's sleep and clock, so
 * retries and job polling finish at once while every requested delay is kept for comparison.
 * Table-driven cases use SCOPED_TRACE so a failure names its case.
 */
#include "cloud/manage_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/build_jobs_internal.h"
#include "cloud/bulk_payload.h"
#include "core/endpoints.h"
#include "net/runtime.h"
#include "service_double.h"

namespace vorn::cloud {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::error_text;
using testing::RecordedRequest;
using testing::shared_double;
using testing::SHARED_PROJECT_KEY;

// An already-finished task yielding true; the fake sleep returns it so the waiting code resumes at
// once instead of suspending.
net::Task<bool> no_wait() { co_return true; }

// Waits that return at once and advance a clock of their own, recording what was asked for.
struct FakeTime {
    // Every delay the client requested, in call order. Tests compare it with the expected
    // schedule, such as {1s, 2s} for one upload retry followed by one poll wait.
    std::vector<Clock::duration> sleeps;
    // Starts at the clock's zero point and moves only by requested sleeps, so without a script the
    // elapsed time the client sees is exactly the sum of sleeps.
    Clock::time_point now{};
    // When set, the clock reads these instants in turn (the last one stays).
    std::vector<Clock::time_point> script;
    // Advances only while script is non-empty; it picks which scripted instant the next read
    // returns.
    std::size_t reads = 0;

    // The returned lambdas capture this, so the FakeTime must outlive any client holding these
    // timers. The fixture keeps it as a member and renews it by assignment (time_ = FakeTime{}),
    // which keeps the address the lambdas point at.
    JobTimers timers(std::chrono::milliseconds upload_timeout = UPLOAD_TIMEOUT) {
        JobTimers t;
        // Records the delay without waiting: now advances by d, so a later read of the unscripted
        // clock sees that time as passed.
        t.sleep = [this](Clock::duration d) {
            sleeps.push_back(d);
            now += d;
            return no_wait();
        };
        t.now = [this] {
            if (script.empty()) return now;
            // With a script of three instants, reads 0, 1 and 2 return them in turn. Every later
            // read returns the third again, because the index is clamped to size() - 1.
            return script[std::min(reads++, script.size() - 1)];
        };
        // Only UploadRetries passes a value other than UPLOAD_TIMEOUT, to make the double's
        // delayed answers outlast each upload attempt.
        t.upload_timeout = upload_timeout;
        return t;
    }
};

// Builds one rule for the double as JSON. The kind names the key to match on ("action" or "path"),
// answers are already-formatted answer objects joined by commas, and repeat is a flag. For
// example, rule("path", "/uploads/", "{\"pass\": true}") gives {"path": "/uploads/", "answers":
// [{"pass": true}], "repeat": false}. Nothing is escaped, so target must hold no quotes and
// answers must already be valid JSON.
std::string rule(std::string_view kind, std::string_view target, std::string_view answers,
                 bool repeat = false) {
    return "{\"" + std::string(kind) + "\": \"" + std::string(target) + "\", \"answers\": [" +
           std::string(answers) + "], \"repeat\": " + (repeat ? "true" : "false") + "}";
}

// Shorthand for a rule matched on the "action" field of a manage envelope.
std::string on_action(std::string_view action, std::string_view answers, bool repeat = false) {
    return rule("action", action, answers, repeat);
}

// Takes the embedding before the metadata, the reverse of DocumentInfo's member order, so the
// arguments are reordered in the braces below.
DocumentInfo doc(std::string id, std::string text, std::optional<Vector> embedding = {},
                 std::optional<Metadata> metadata = {}) {
    return DocumentInfo{std::move(id), std::move(text), std::move(metadata), std::move(embedding)};
}

bool is_action(const RecordedRequest& r, std::string_view action) {
    // Matches the compact form "action":"name" with no spaces, which is how the expected bodies
    // below show the client serialising. A body written with spaces would not be counted.
    return r.path == "/v1/manage" &&
           r.body.find("\"action\":\"" + std::string(action) + "\"") != std::string::npos;
}

std::size_t count_action(const std::vector<RecordedRequest>& seen, std::string_view action) {
    // std::count_if returns a signed difference type; it is cast so the count compares directly
    // with the size_t expectations.
    return static_cast<std::size_t>(std::count_if(
        seen.begin(), seen.end(), [&](const auto& r) { return is_action(r, action); }));
}

std::size_t count_uploads(const std::vector<RecordedRequest>& seen) {
    // rfind at position 0 only asks whether the path starts with "/uploads/", so every upload URL
    // under that prefix counts, whatever token follows it.
    return static_cast<std::size_t>(std::count_if(
        seen.begin(), seen.end(), [](const auto& r) { return r.path.rfind("/uploads/", 0) == 0; }));
}

// Canned job answers in the double's answer format, where status is the HTTP status and body the
// JSON sent. The job id "job-9" is not the id the client gets back when it starts a job, which
// ProgressReportsCarryTheAnswer relies on.
const std::string JOB_BUILDING =
    R"({"status": 200, "body": {"jobId": "job-9", "status": "building", "progress": 40,
        "currentPhase": "building_index", "createdAt": "t0", "updatedAt": "t1"}})";
const std::string JOB_COMPLETED =
    R"({"status": 200, "body": {"jobId": "job-9", "status": "completed", "progress": 100,
        "createdAt": "t0", "updatedAt": "t2", "completedAt": "t2"}})";
// A 500 answer used to build runs of consecutive poll errors.
const std::string POLL_ERROR = R"({"status": 500, "body": "boom"})";

class ManageWithDouble : public ::testing::Test {
  protected:
    // The double is shared by all tests, so each test first clears its rules, stored indexes and
    // recorded requests. Expectations on requests() then count only this test's traffic, and a
    // listing sees only indexes this test made.
    void SetUp() override { shared_double().reset(); }

    // A fixed client id "c-1" makes request bodies predictable; passing nullopt lets the client
    // generate its own. Every client made here gets the fake timers.
    ManageClient client(std::optional<std::string> client_id = "c-1") {
        ManageClient manage =
            ManageClient::with_base_url("test-project", std::string(SHARED_PROJECT_KEY),
                                        shared_double().manage_url(), std::move(client_id));
        manage.set_timers(time_.timers());
        return manage;
    }

    // Drives the coroutine to completion on the fixture's runtime and returns its value, so tests
    // read plain results.
    template <class T>
    T run(net::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    // Two documents with 2-long embeddings; only "b" has metadata, which the read test checks.
    void put_docs_index() {
        shared_double().put_index(R"({"name": "docs", "documents": [
            {"id": "a", "text": "alpha", "embedding": [1, 0]},
            {"id": "b", "text": "beta", "metadata": {"k": "v"}, "embedding": [0, 1]}]})");
    }

    // Declared before the runtime; timers handed to clients hold a pointer to this member.
    FakeTime time_;
    net::Runtime runtime_{2};
};

// The id check follows the textual UUID layout. It needs 36 characters, hyphens at offsets 8, 13,
// 18 and 23, and lower-case hex digits elsewhere. Offset 14 must be '4', the version digit of a
// random UUID.
TEST(ManageClientNew, DefaultEndpointAndAGeneratedClientId) {
    const ManageClient first("proj", "key", std::nullopt);
    const ManageClient second("proj", "key", std::nullopt);
    EXPECT_EQ(first.cloud().base_url, cloud_api_manage_url());
    ASSERT_TRUE(first.cloud().client_id.has_value());
    const std::string& id = *first.cloud().client_id;
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) &&
                        !std::isupper(static_cast<unsigned char>(id[i])))
                << id;
        }
    }
    EXPECT_EQ(id[14], '4') << id;
    // Two clients built the same way must not share an id.
    EXPECT_NE(*second.cloud().client_id, id);

    // with_base_url is expected to keep the URL as given, trailing slash included, and to store a
    // caller-supplied client id verbatim whatever its form.
    const ManageClient given =
        ManageClient::with_base_url("proj", "key", "http://127.0.0.1:1/x/", "not a uuid");
    EXPECT_EQ(given.cloud().base_url, "http://127.0.0.1:1/x/");
    EXPECT_EQ(*given.cloud().client_id, "not a uuid");
}

// With no id passed, the client generates one and reuses it, so both recorded bodies carry the
// same clientId.
TEST_F(ManageWithDouble, OneClientSendsOneClientIdOnEveryRequest) {
    const ManageClient manage = client(std::nullopt);
    ASSERT_TRUE(run(manage.list_indexes()).has_value());
    ASSERT_TRUE(run(manage.validate_credentials()).has_value());
    const std::string expected = "\"clientId\":\"" + *manage.cloud().client_id + "\"";
    const std::vector<RecordedRequest> seen = shared_double().requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const RecordedRequest& r : seen) EXPECT_NE(r.body.find(expected), std::string::npos);
}

// Each read call's decoded answer is checked at once; the request bodies are compared afterwards,
// in call order.
TEST_F(ManageWithDouble, ReadOperationsSendTheirEnvelopesAndDecodeTheAnswers) {
    put_docs_index();
    const ManageClient manage = client();

    const auto creds = run(manage.validate_credentials());
    ASSERT_TRUE(creds.has_value()) << error_text(creds);
    EXPECT_TRUE(creds->valid);
    EXPECT_EQ(creds->project_name, "Test Project");
    EXPECT_EQ(creds->project_id, "test-project");

    const auto list = run(manage.list_indexes());
    ASSERT_TRUE(list.has_value()) << error_text(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "docs");

    const auto info = run(manage.get_index("docs"));
    ASSERT_TRUE(info.has_value()) << error_text(info);
    EXPECT_EQ(info->doc_count, 2u);
    EXPECT_EQ(info->status, IndexStatus::Ready);

    const auto all = run(manage.get_docs("docs"));
    ASSERT_TRUE(all.has_value()) << error_text(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].id, "b");
    EXPECT_EQ((*all)[1].metadata, (Metadata{{"k", "v"}}));
    EXPECT_EQ((*all)[1].embedding, (Vector{0, 1}));

    // "zz" is not in the index, so only "b" comes back; an unknown id is skipped rather than
    // failing the call.
    const auto some =
        run(manage.get_docs("docs", GetDocumentsOptions{std::vector<std::string>{"b", "zz"}}));
    ASSERT_TRUE(some.has_value()) << error_text(some);
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ((*some)[0].id, "b");
    // Empty options still travel as "options":{}, unlike a call with no options at all (compare
    // the fourth and sixth expected bodies).
    ASSERT_TRUE(run(manage.get_docs("docs", GetDocumentsOptions{})).has_value());

    // Deleting reports true, and the following listing is empty, so the double really removed the
    // index.
    const auto deleted = run(manage.delete_index("docs"));
    ASSERT_TRUE(deleted.has_value()) << error_text(deleted);
    EXPECT_TRUE(*deleted);
    const auto empty = run(manage.list_indexes());
    ASSERT_TRUE(empty.has_value()) << error_text(empty);
    EXPECT_TRUE(empty->empty());

    // Every expected envelope is compact JSON with keys in byte order. projectId and sdkVersion
    // therefore close it, and optional keys such as indexName or options fall between clientId and
    // projectId.
    const std::string tail = R"("projectId":"test-project","sdkVersion":"0.7.0"})";
    const std::vector<std::string> bodies = {
        R"({"action":"validateCredentials","clientId":"c-1",)" + tail,
        R"({"action":"listIndexes","clientId":"c-1",)" + tail,
        R"({"action":"getIndex","clientId":"c-1","indexName":"docs",)" + tail,
        R"({"action":"getDocs","clientId":"c-1","indexName":"docs",)" + tail,
        R"({"action":"getDocs","clientId":"c-1","indexName":"docs","options":{"docIds":["b","zz"]},)" +
            tail,
        R"({"action":"getDocs","clientId":"c-1","indexName":"docs","options":{},)" + tail,
        R"({"action":"deleteIndex","clientId":"c-1","indexName":"docs",)" + tail,
        R"({"action":"listIndexes","clientId":"c-1",)" + tail,
    };
    // This is an exact comparison, so any change in key order, spacing or field presence breaks
    // this test.
    const std::vector<RecordedRequest> seen = shared_double().requests();
    ASSERT_EQ(seen.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(seen[i].body, bodies[i]) << i;
        EXPECT_EQ(seen[i].path, "/v1/manage");
    }
}

// A rejected key and a false delete are ordinary results: the call succeeds and the value says no.
TEST_F(ManageWithDouble, NegativeAnswersAreResultsNotErrors) {
    // Built directly and without fake timers; this check makes one request, and no wait is
    // inspected.
    const ManageClient wrong = ManageClient::with_base_url("test-project", "wrong-key",
                                                           shared_double().manage_url(), "c-1");
    const auto creds = run(wrong.validate_credentials());
    ASSERT_TRUE(creds.has_value()) << error_text(creds);
    EXPECT_FALSE(creds->valid);

    // The double answers deleteIndex with 200 and the literal body false.
    shared_double().fail(on_action("deleteIndex", R"({"status": 200, "body": false})"));
    const auto deleted = run(client().delete_index("docs"));
    ASSERT_TRUE(deleted.has_value()) << error_text(deleted);
    EXPECT_FALSE(*deleted);
}

// Each case feeds one job object through getJobStatus and checks every decoded field. Integer
// progress becomes a double (40 gives 40.0), and a null or absent phase becomes nullopt.
// Snake_case status and phase strings map to the enums, and extra fields like "x" are ignored.
TEST_F(ManageWithDouble, JobStatusDecoding) {
    struct Case {
        const char* name;
        const char* body;
        JobStatus status;
        double progress;
        std::optional<JobPhase> phase;
        std::optional<std::string> error;
        std::optional<std::string> completed_at;
    };
    const Case cases[] = {
        {"integer progress, null phase",
         R"({"jobId": "j", "status": "building", "progress": 40, "currentPhase": null,
             "createdAt": "c", "updatedAt": "u"})",
         JobStatus::Building, 40.0, std::nullopt, std::nullopt, std::nullopt},
        {"everything",
         R"({"jobId": "j", "status": "failed", "progress": 12.5, "currentPhase": "cleanup",
             "error": "e", "createdAt": "c", "updatedAt": "u", "completedAt": "d", "x": [1]})",
         JobStatus::Failed, 12.5, JobPhase::Cleanup, "e", "d"},
        {"pending upload", R"({"jobId": "j", "status": "pending_upload", "progress": 0,
             "currentPhase": "generating_embeddings", "createdAt": "c", "updatedAt": "u"})",
         JobStatus::PendingUpload, 0.0, JobPhase::GeneratingEmbeddings, std::nullopt, std::nullopt},
    };
    // One client serves all cases; only the double is reset between them.
    const ManageClient manage = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_double().reset();
        // Wraps the case body in a 200 answer, giving {"status": 200, "body": {"jobId": "j",
        // ...}}.
        shared_double().fail(
            on_action("getJobStatus", std::string(R"({"status": 200, "body": )") + c.body + "}"));
        const auto status = run(manage.get_job_status("j"));
        ASSERT_TRUE(status.has_value()) << error_text(status);
        EXPECT_EQ(status->job_id, "j");
        EXPECT_EQ(status->status, c.status);
        // Exact floating comparison holds here because 40, 12.5 and 0 are exactly representable.
        EXPECT_EQ(status->progress, c.progress);
        EXPECT_EQ(status->current_phase, c.phase);
        EXPECT_EQ(status->error, c.error);
        EXPECT_EQ(status->created_at, "c");
        EXPECT_EQ(status->updated_at, "u");
        EXPECT_EQ(status->completed_at, c.completed_at);
        const std::vector<RecordedRequest> seen = shared_double().requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(
            seen[0].body,
            R"({"action":"getJobStatus","clientId":"c-1","jobId":"j","projectId":"test-project","sdkVersion":"0.7.0"})");
    }
}

// Each case makes one action fail in its own way and checks the error text shown to users. "pass"
// lets the double answer normally, so a missing index yields the double's own 404 body, quoted
// whole.
TEST_F(ManageWithDouble, FailuresOfTheReadOperations) {
    struct Case {
        const char* name;
        const char* action;
        std::string answer;
        std::string display;  // a prefix when it ends in ": "
    };
    // Prefix shared by decoding failures; what follows it is the decoder's own message, which
    // these cases do not pin down.
    const std::string parse = "Invalid response: Failed to parse response for '";
    // The decoding cases are an unknown status "done", a job with no jobId, a boolean answer sent
    // as a JSON string, and credentials lacking projectName. Each of them must fail to decode.
    const Case cases[] = {
        {"missing index", "getIndex", R"({"pass": true})",
         R"(Invalid response: HTTP 404 Not Found: {"error":"Index 'nope' not found"})"},
        {"delete missing index", "deleteIndex", R"({"pass": true})",
         R"(Invalid response: HTTP 404 Not Found: {"error":"Index 'nope' not found"})"},
        {"docs of missing index", "getDocs", R"({"pass": true})",
         R"(Invalid response: HTTP 404 Not Found: {"error":"Index 'nope' not found"})"},
        {"401", "listIndexes", R"({"status": 401, "body": "who"})",
         "Invalid response: Authentication failed (HTTP 401 Unauthorized): who"},
        {"204", "validateCredentials", R"({"status": 204})",
         "Invalid response: HTTP 204: No Content - expected JSON response body"},
        {"dropped", "listIndexes", R"({"drop": true})", "HTTP request failed: "},
        {"unknown status", "getJobStatus",
         R"({"status": 200, "body": {"jobId": "j", "status": "done", "progress": 1,
             "createdAt": "c", "updatedAt": "u"}})",
         parse + "getJobStatus': error decoding response body: "},
        {"no job id", "getJobStatus",
         R"({"status": 200, "body": {"status": "building", "progress": 1, "createdAt": "c",
             "updatedAt": "u"}})",
         parse + "getJobStatus': error decoding response body: "},
        {"delete answered with text", "deleteIndex", R"({"status": 200, "body": "\"yes\""})",
         parse + "deleteIndex': error decoding response body: "},
        {"credentials without a name", "validateCredentials",
         R"({"status": 200, "body": {"valid": true, "projectId": "p"}})",
         parse + "validateCredentials': error decoding response body: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_double().reset();
        // The rule is set before the client is made; it applies only to requests whose action
        // matches.
        shared_double().fail(on_action(c.action, c.answer));
        // A client of its own: a connection dropped after reuse would be retried by the
        // HTTP client itself.
        const ManageClient manage = client();
        // At most one branch below matches the case's action. An action not listed leaves text
        // empty, which fails the comparison.
        const std::string action = c.action;
        std::string text;
        if (action == "getIndex") text = error_text(run(manage.get_index("nope")));
        if (action == "deleteIndex") text = error_text(run(manage.delete_index("nope")));
        if (action == "getDocs") text = error_text(run(manage.get_docs("nope")));
        if (action == "listIndexes") text = error_text(run(manage.list_indexes()));
        if (action == "validateCredentials") text = error_text(run(manage.validate_credentials()));
        if (action == "getJobStatus") text = error_text(run(manage.get_job_status("j")));
        // A display ending in ": " is a prefix. The text must start with it and carry something
        // after it, such as the decoder's detail or the transport error.
        if (c.display.ends_with(": ")) {
            EXPECT_EQ(text.rfind(c.display, 0), 0u) << text;
            EXPECT_GT(text.size(), c.display.size()) << text;
        } else {
            EXPECT_EQ(text, c.display);
        }
    }
}

// Checks resolve_embedding_dimension without the network. It gives zero when no document has an
// embedding and the model is not "custom", and the shared length when all do, with empty vectors
// counting as present. Anything else is an error, and the mixed-embeddings check comes before the
// custom-model check.
TEST(EmbeddingDimension, Rules) {
    struct Case {
        const char* name;
        std::vector<DocumentInfo> docs;
        const char* model;
        std::optional<std::size_t> dimension;
        std::string error;
    };
    // In "lengths 4, 4, 3" the first embedding fixes the expected length 4, and "c" is the first
    // to differ. In "first odd one named", "b" (length 0) is reported rather than "c" (length 2),
    // so only the first mismatch is named.
    const std::vector<Case> cases = {
        {"none, built-in model", {doc("a", "x"), doc("b", "y")}, "vorn-minilm", 0, ""},
        {"no documents, built-in model", {}, "vorn-minilm", 0, ""},
        {"unknown model ids are not special", {doc("a", "x")}, "whatever", 0, ""},
        {"all of one length",
         {doc("a", "x", Vector{1, 2}), doc("b", "y", Vector{3, 4})},
         "custom",
         2,
         ""},
        {"present but empty counts as present",
         {doc("a", "x", Vector{}), doc("b", "y", Vector{})},
         "custom",
         0,
         ""},
        {"mixed",
         {doc("a", "x", Vector{1}), doc("b", "y"), doc("c", "z", Vector{1})},
         "custom",
         std::nullopt,
         "Validation error: Mixed embeddings: either all documents must have embeddings or none"},
        {"mixed before custom",
         {doc("a", "x", Vector{1}), doc("b", "y")},
         "vorn-minilm",
         std::nullopt,
         "Validation error: Mixed embeddings: either all documents must have embeddings or none"},
        {"custom without embeddings",
         {doc("a", "x")},
         "custom",
         std::nullopt,
         "Validation error: Model 'custom' requires all documents to have embeddings"},
        {"custom without documents",
         {},
         "custom",
         std::nullopt,
         "Validation error: Model 'custom' requires all documents to have embeddings"},
        {"lengths 4, 4, 3",
         {doc("a", "x", Vector{1, 2, 3, 4}), doc("b", "y", Vector{1, 2, 3, 4}),
          doc("c", "z", Vector{1, 2, 3})},
         "custom",
         std::nullopt,
         "Validation error: Inconsistent embedding dimensions: expected 4, got 3 in doc 'c'"},
        {"first odd one named",
         {doc("a", "x", Vector{1}), doc("b", "y", Vector{}), doc("c", "z", Vector{1, 2})},
         "vorn-minilm",
         std::nullopt,
         "Validation error: Inconsistent embedding dimensions: expected 1, got 0 in doc 'b'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::size_t, CloudError> dimension =
            resolve_embedding_dimension(c.docs, c.model);
        // Cases with a dimension expect success with that value; the others expect exactly the
        // error text.
        if (c.dimension) {
            ASSERT_TRUE(dimension.has_value()) << dimension.error().display();
            EXPECT_EQ(*dimension, *c.dimension);
        } else {
            ASSERT_FALSE(dimension.has_value());
            EXPECT_EQ(dimension.error().display(), c.error);
        }
    }
}

// Validation runs before any request or wait: no request reaches the double and no sleep is
// recorded.
TEST_F(ManageWithDouble, InvalidEmbeddingsFailBeforeAnyRequest) {
    const ManageClient manage = client();
    const std::vector<DocumentInfo> mixed = {doc("a", "x", Vector{1, 2}), doc("b", "y"),
                                             doc("c", "z", Vector{3, 4})};
    EXPECT_EQ(error_text(run(manage.create_index("idx", mixed, "vorn-minilm"))),
              "Validation error: Mixed embeddings: either all documents must have embeddings or "
              "none");
    // An empty list fails for the custom model as well, matching the table case "custom without
    // documents".
    EXPECT_EQ(error_text(run(manage.create_index("idx", {}, "custom"))),
              "Validation error: Model 'custom' requires all documents to have embeddings");
    EXPECT_TRUE(shared_double().requests().empty());
    EXPECT_TRUE(time_.sleeps.empty());
}

// Covers the full create flow in order. First comes initUpload with dimension and docCount, then a
// PUT of the binary payload to an /uploads/ path. After that, startBuild names the job, and status
// polls run until it completes.
TEST_F(ManageWithDouble, CreateIndexUploadsThePayloadAndPollsTheBuild) {
    const ManageClient manage = client();
    const std::vector<DocumentInfo> docs = {
        doc("d1", "first text", Vector{0.5f, -1.0f, 2.0f}, Metadata{{"b", "2"}, {"a", "1"}}),
        doc("d2", "second", Vector{0.25f, 0.0f, 1.0f}),
    };
    // Collects every progress report the callback receives.
    std::vector<JobProgress> reports;
    const auto created = run(manage.create_index(
        "idx", docs, "custom", [&](const JobProgress& p) { reports.push_back(p); }));
    ASSERT_TRUE(created.has_value()) << error_text(created);
    EXPECT_EQ(created->index_name, "idx");
    EXPECT_EQ(created->doc_count, 2u);
    // A single 2 s wait for the one status poll, which already answers completed; no upload retry
    // happened.
    EXPECT_EQ(time_.sleeps, (std::vector<Clock::duration>{2s}));
    ASSERT_EQ(reports.size(), 1u);
    // The report carries the same job id the result returns.
    EXPECT_EQ(reports[0].job_id, created->job_id);
    EXPECT_EQ(reports[0].status, JobStatus::Completed);
    EXPECT_EQ(reports[0].progress, 100.0);
    EXPECT_FALSE(reports[0].current_phase.has_value());

    const std::vector<RecordedRequest> seen = shared_double().requests();
    // The four requests are initUpload, the upload, startBuild and one getJobStatus.
    ASSERT_EQ(seen.size(), 4u);
    // dimension 3 is the shared embedding length and docCount the number of documents.
    EXPECT_EQ(
        seen[0].body,
        R"({"action":"initUpload","clientId":"c-1","dimension":3,"docCount":2,"indexName":"idx","modelId":"custom","projectId":"test-project","sdkVersion":"0.7.0"})");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].path.rfind("/uploads/", 0), 0u);
    ASSERT_NE(seen[1].header("Content-Type"), nullptr);
    EXPECT_EQ(*seen[1].header("Content-Type"), "application/octet-stream");
    // The upload request must not carry the project key header; only the manage envelopes identify
    // the project.
    EXPECT_EQ(seen[1].header("X-Project-Key"), nullptr);
    // The upload body must equal the bulk payload serialised for dimension 3, byte for byte.
    const Result<Bytes, CloudError> payload = serialize_bulk_payload(docs, 3);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(seen[1].body, std::string(payload->begin(), payload->end()));
    // startBuild names the same job id the result reports.
    EXPECT_EQ(seen[2].body, R"({"action":"startBuild","clientId":"c-1","jobId":")" +
                                created->job_id +
                                R"(","projectId":"test-project","sdkVersion":"0.7.0"})");
    EXPECT_TRUE(is_action(seen[3], "getJobStatus"));

    // The hosted index now holds the documents, embeddings included.
    const auto stored = run(manage.get_docs("idx"));
    ASSERT_TRUE(stored.has_value()) << error_text(stored);
    // Reading the index back shows that metadata and float embeddings survive the upload and build
    // unchanged.
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].metadata, docs[0].metadata);
    EXPECT_EQ((*stored)[0].embedding, docs[0].embedding);
    EXPECT_EQ((*stored)[1].embedding, docs[1].embedding);
}

// With no documents and a non-custom model, the dimension resolves to 0 and the flow still
// completes.
TEST_F(ManageWithDouble, CreateIndexWithoutEmbeddingsSendsDimensionZero) {
    const auto created = run(client().create_index("empty", {}, "vorn-minilm"));
    ASSERT_TRUE(created.has_value()) << error_text(created);
    EXPECT_EQ(created->doc_count, 0u);
    const std::vector<RecordedRequest> seen = shared_double().requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen[0].body.find(R"("dimension":0,"docCount":0,)"), std::string::npos)
        << seen[0].body;
}

// Upload answers drive each case. A retryable failure (503, dropped connection, unreadable body,
// time-out) waits 1 s, then 2 s, and the third failure ends the call. 403 and 404 fail at once
// with no wait. A successful create adds one 2 s wait for its status poll, so "503, 503, then
// success" records {1s, 2s, 2s}.
TEST_F(ManageWithDouble, UploadRetries) {
    struct Case {
        const char* name;
        std::string answers;  // for the upload URL
        std::string display;  // a prefix when it ends in ": "
        std::size_t uploads;
        std::vector<Clock::duration> sleeps;
        std::chrono::milliseconds timeout = UPLOAD_TIMEOUT;
    };
    const std::string s503 = R"({"status": 503, "body": "busy"})";
    const std::string pass = R"({"pass": true})";
    // In "unreadable body" the message comes from the last attempt, a 500 whose body could not be
    // read, not from the 502 in the middle.
    const std::vector<Case> cases = {
        {"503, 503, then success", s503 + "," + s503 + "," + pass, "<success>", 3, {1s, 2s, 2s}},
        {"503 three times",
         s503 + "," + s503 + "," + s503,
         "Upload failed: Failed after 3 retries: HTTP 503 Service Unavailable: busy",
         3,
         {1s, 2s}},
        {"403 is not retried",
         R"({"status": 403, "body": "denied"})",
         "Upload failed: HTTP 403 Forbidden: denied",
         1,
         {}},
        {"404 is not retried",
         R"({"status": 404, "body": ""})",
         "Upload failed: HTTP 404 Not Found: ",
         1,
         {}},
        {"dropped connection is retried", R"({"drop": true},)" + pass, "<success>", 2, {1s, 2s}},
        {"unreadable body",
         R"({"status": 500, "body": "0123456789", "truncate": true},)"
         R"({"status": 502, "body": "gw"},)"
         R"({"status": 500, "body": "0123456789", "truncate": true})",
         "Upload failed: Failed after 3 retries: HTTP 500 Internal Server Error: failed to read "
         "response body",
         3,
         {1s, 2s}},
        {"time-out of each attempt",
         R"({"delay": 1.5, "status": 200},{"delay": 1.5, "status": 200},{"delay": 1.5, "status": 200})",
         "Upload failed: Failed after 3 retries: ",
         3,
         {1s, 2s},
         150ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_double().reset();
        // A fresh FakeTime per case; assignment keeps the member's address, so the timers set
        // below stay valid.
        time_ = FakeTime{};
        // Only requests under /uploads/ get scripted answers; the manage actions are answered
        // normally.
        shared_double().fail(rule("path", "/uploads/", c.answers));
        ManageClient manage = client();
        // Replaces the timers client() installed, using this case's upload timeout.
        manage.set_timers(time_.timers(c.timeout));
        // One document with a 2-long embedding under the custom model, so validation passes and
        // the flow always reaches the upload.
        const auto created =
            run(manage.create_index("idx", {doc("a", "x", Vector{1, 2})}, "custom"));
        const std::string text = error_text(created);
        if (c.display.ends_with(": ")) {
            EXPECT_EQ(text.rfind(c.display, 0), 0u) << text;
        } else {
            EXPECT_EQ(text, c.display);
        }
        const std::vector<RecordedRequest> seen = shared_double().requests();
        EXPECT_EQ(count_uploads(seen), c.uploads);
        // startBuild is sent only when an upload attempt eventually succeeded.
        EXPECT_EQ(count_action(seen, "startBuild"), created.has_value() ? 1u : 0u);
        EXPECT_EQ(time_.sleeps, c.sleeps);
    }
}

// A failed initUpload stops before any upload, and a failed startBuild stops after exactly one;
// neither reaches polling. The error text is the failed request's own, not wrapped as a job
// failure.
TEST_F(ManageWithDouble, FailedRequestsOfTheBuildSteps) {
    struct Case {
        const char* name;
        const char* action;
        std::string display;
        std::size_t uploads;
    };
    const Case cases[] = {
        {"initUpload", "initUpload", "Invalid response: HTTP 500 Internal Server Error: x", 0},
        {"startBuild", "startBuild", "Invalid response: HTTP 500 Internal Server Error: x", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_double().reset();
        shared_double().fail(on_action(c.action, R"({"status": 500, "body": "x"})"));
        const auto created = run(client().create_index("idx", {doc("a", "x")}, "vorn-minilm"));
        EXPECT_EQ(error_text(created), c.display);
        const std::vector<RecordedRequest> seen = shared_double().requests();
        EXPECT_EQ(count_uploads(seen), c.uploads);
        EXPECT_EQ(count_action(seen, "getJobStatus"), 0u);
    }
    // The same client then calls add_docs and delete_docs on an index that does not exist, and
    // both fail with the double's 404 text.
    shared_double().reset();
    const ManageClient manage = client();
    EXPECT_EQ(error_text(run(manage.add_docs("nope", {doc("a", "x")}))),
              R"(Invalid response: HTTP 404 Not Found: {"error":"Index 'nope' not found"})");
    EXPECT_EQ(error_text(run(manage.delete_docs("nope", {"a"}))),
              R"(Invalid response: HTTP 404 Not Found: {"error":"Index 'nope' not found"})");
    // An addDocs answer holding only a jobId must fail to decode, so the call fails with the parse
    // prefix.
    shared_double().fail(on_action("addDocs", R"({"status": 200, "body": {"jobId": "j"}})"));
    EXPECT_EQ(error_text(run(manage.add_docs("nope", {doc("a", "x")})))
                  .rfind("Invalid response: Failed to parse response for 'addDocs': ", 0),
              0u);
}

// Runs delete_docs against the seeded index with scripted status answers. Every decoded status is
// reported, and an undecodable or non-200 answer counts as a poll error. A good answer resets the
// run of errors, and the fifth consecutive error ends the job, quoting the last error. A failed
// job ends with its error text, or "Unknown error" when it is null.
TEST_F(ManageWithDouble, PollingRules) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // of the status requests, in turn
        std::string display;
        std::size_t reports;
    };
    const std::string failed_with_error =
        R"({"status": 200, "body": {"jobId": "job-9", "status": "failed", "progress": 50,
            "error": "disk full", "createdAt": "t0", "updatedAt": "t1"}})";
    const std::string failed_null_error =
        R"({"status": 200, "body": {"jobId": "job-9", "status": "failed", "progress": 50,
            "error": null, "createdAt": "t0", "updatedAt": "t1"}})";
    const auto status_of = [](const char* status) {
        return std::string(R"({"status": 200, "body": {"jobId": "job-9", "status": ")") + status +
               R"(", "progress": 1, "createdAt": "t0", "updatedAt": "t1"}})";
    };
    // recovered is four errors, one good answer that resets the count, then five more errors. That
    // makes ten polls, ending at the fifth error of the second run with one report from the good
    // answer.
    std::vector<std::string> four_errors(4, POLL_ERROR);
    std::vector<std::string> five_errors(5, POLL_ERROR);
    std::vector<std::string> recovered = four_errors;
    recovered.push_back(JOB_BUILDING);
    recovered.insert(recovered.end(), five_errors.begin(), five_errors.end());
    std::vector<std::string> four_then_done = four_errors;
    four_then_done.push_back(JOB_COMPLETED);
    // In the last case, two undecodable answers and three 500s make five errors in a row and no
    // report.
    const std::vector<Case> cases = {
        {"completed at once", {JOB_COMPLETED}, "<success>", 1},
        {"any non-terminal status goes on",
         {status_of("uploading"), status_of("pending_upload"), JOB_BUILDING, status_of("uploading"),
          JOB_COMPLETED},
         "<success>",
         5},
        {"four errors are forgiven", four_then_done, "<success>", 1},
        {"five errors in a row end it", recovered,
         "Job failed: Too many consecutive poll errors: Invalid response: HTTP 500 Internal "
         "Server Error: boom",
         1},
        {"failed with an error", {JOB_BUILDING, failed_with_error}, "Job failed: disk full", 2},
        {"failed without an error", {failed_null_error}, "Job failed: Unknown error", 1},
        {"undecodable answers count as failures",
         {R"({"status": 200, "body": {"jobId": "job-9", "status": "done"}})", R"({"status": 204})",
          POLL_ERROR, POLL_ERROR, POLL_ERROR},
         "Job failed: Too many consecutive poll errors: Invalid response: HTTP 500 Internal "
         "Server Error: boom",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_double().reset();
        time_ = FakeTime{};
        put_docs_index();
        std::string answers;
        // Joins the answers with commas into the list rule() expects.
        for (const std::string& a : c.answers) answers += (answers.empty() ? "" : ",") + a;
        shared_double().fail(on_action("getJobStatus", answers));
        std::vector<JobProgress> reports;
        // "missing" is not in the index; the result still counts it, as the comment below notes.
        const auto deleted = run(client().delete_docs(
            "docs", {"a", "missing"}, [&](const JobProgress& p) { reports.push_back(p); }));
        EXPECT_EQ(error_text(deleted), c.display);
        if (deleted.has_value()) {
            EXPECT_EQ(deleted->index_name, "docs");
            EXPECT_EQ(deleted->doc_count, 2u);  // ids passed, not ids found
            EXPECT_EQ(deleted->job_id.rfind("job-", 0), 0u);
        }
        EXPECT_EQ(reports.size(), c.reports);
        const std::size_t polls = count_action(shared_double().requests(), "getJobStatus");
        // Each scripted answer is used by exactly one poll, so the poll count equals the answer
        // count even when the job fails.
        EXPECT_EQ(polls, c.answers.size());
        // Every poll is paired with one POLL_DELAY wait.
        EXPECT_EQ(time_.sleeps, std::vector<Clock::duration>(polls, POLL_DELAY));
    }
}

// Uses real HTTP timeouts through a client with short connect and stall limits. No answer gives
// "Operation too slow". An endless body, or a declared length far past the limit, stops at the 64
// MiB body cap. A hung status poll is just one poll error, and the next poll's normal answer
// completes the delete.
TEST_F(ManageWithDouble, SilentServersAndEndlessAnswersEndTheOperation) {
    struct Case {
        const char* name;
        const char* action;
        const char* answer;
        const char* display_start;
    };
    const Case cases[] = {
        {"listing gets no answer", "listIndexes", R"({"hang": true})",
         "HTTP request failed: Operation too slow"},
        {"listing answer never ends", "listIndexes", R"({"endless": true})",
         "Invalid response: Failed to parse response for 'listIndexes': error reading response "
         "body: response body larger than the limit of 64 MiB"},
        {"listing answer declared too long", "listIndexes",
         R"({"endless": true, "contentLength": 1099511627776})",
         "Invalid response: Failed to parse response for 'listIndexes': error reading response "
         "body: response body larger than the limit of 64 MiB"},
        {"a job status request gets no answer, the next one does", "getJobStatus",
         R"({"hang": true})", "<success>"},
    };
    net::HttpClientOptions impatient;
    impatient.connect_timeout = std::chrono::milliseconds(1000);
    // A one-second stall limit keeps the hanging cases short.
    impatient.stall_timeout = std::chrono::seconds(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_double().reset();
        put_docs_index();
        shared_double().fail(on_action(c.action, c.answer));
        // The options go to with_base_url; the fake timers still replace the job waits, so only
        // the HTTP timeouts take real time.
        ManageClient manage =
            ManageClient::with_base_url("test-project", std::string(SHARED_PROJECT_KEY),
                                        shared_double().manage_url(), "c-1", impatient);
        manage.set_timers(time_.timers());
        // Listing cases call list_indexes; the job case calls delete_docs, whose polling meets the
        // hung getJobStatus.
        const std::string text = std::string_view(c.action) == "listIndexes"
                                     ? error_text(run(manage.list_indexes()))
                                     : error_text(run(manage.delete_docs("docs", {"a"})));
        // A prefix check, since the transport message may carry more detail after it.
        EXPECT_EQ(text.rfind(c.display_start, 0), 0u) << text;
    }
}

// Building then completed answers give two reports. The first carries the answer's id, status,
// progress and phase.
TEST_F(ManageWithDouble, ProgressReportsCarryTheAnswer) {
    put_docs_index();
    shared_double().fail(on_action("getJobStatus", JOB_BUILDING + "," + JOB_COMPLETED));
    std::vector<JobProgress> reports;
    const auto added = run(client().add_docs("docs", {doc("c", "gamma", Vector{1, 1})}, {},
                                             [&](const JobProgress& p) { reports.push_back(p); }));
    ASSERT_TRUE(added.has_value()) << error_text(added);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].job_id, "job-9");
    EXPECT_EQ(reports[0].status, JobStatus::Building);
    EXPECT_EQ(reports[0].progress, 40.0);
    EXPECT_EQ(reports[0].current_phase, JobPhase::BuildingIndex);
    EXPECT_EQ(reports[1].status, JobStatus::Completed);
    // The result names the job that was polled, whatever id the answers carry.
    EXPECT_NE(added->job_id, "job-9");
}

TEST_F(ManageWithDouble, PollingDeadlineIsTestedBeforeEachWait) {
    struct Case {
        const char* name;
        std::string answer;
        std::string display;
    };
    const Case cases[] = {
        // The clock reads: start, exactly at the deadline (not past it), then past it.
        {"still building at the deadline", JOB_BUILDING, "Job timed out after 1800 seconds"},
        {"a request at the deadline is acted on", JOB_COMPLETED, "<success>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_double().reset();
        time_ = FakeTime{};
        const Clock::time_point start = Clock::now();
        // The clock first reads start, when the deadline is fixed. The second read is exactly
        // start + POLL_DEADLINE, which is not past it, so the client waits and polls once. The
        // third read is 1 ns past, where a still-building job times out without a second poll,
        // while a completed answer from the one poll succeeds.
        time_.script = {start, start + POLL_DEADLINE, start + POLL_DEADLINE + 1ns};
        put_docs_index();
        shared_double().fail(on_action("getJobStatus", c.answer, true));
        const auto deleted = run(client().delete_docs("docs", {"a"}));
        EXPECT_EQ(error_text(deleted), c.display);
        // In both cases there is exactly one poll and one wait.
        EXPECT_EQ(count_action(shared_double().requests(), "getJobStatus"), 1u);
        EXPECT_EQ(time_.sleeps.size(), 1u);
    }
}

// Checks the JSON that add_docs_json produces. Keys come in byte order, and floats are widened to
// double and written as the shortest decimal that reads back to that double. So 0.1f becomes
// 0.10000000149011612, and whole numbers keep ".0". Non-finite values become null, an absent
// embedding or metadata is left out but empty ones are written, documents keep their order, and
// strings are JSON-escaped.
TEST(AddDocsJson, DocumentObjects) {
    struct Case {
        const char* name;
        std::vector<DocumentInfo> docs;
        const char* json;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // In byte order "B" (0x42) sorts before "a" and "b"; the object keys likewise come out as
    // embedding, id, metadata, text.
    const std::vector<Case> cases = {
        {"no documents", {}, "[]"},
        {"text only", {doc("a", "x")}, R"([{"id":"a","text":"x"}])"},
        {"shortest decimals of the widened floats",
         {doc("a", "x", Vector{0.5f, 0.1f, 1.0f, -2.0f, 1e-5f, 3e20f})},
         R"([{"embedding":[0.5,0.10000000149011612,1.0,-2.0,9.999999747378752e-06,3.000000060122632e+20],"id":"a","text":"x"}])"},
        {"non-finite components are null",
         {doc("a", "x", Vector{nan, inf, -inf})},
         R"([{"embedding":[null,null,null],"id":"a","text":"x"}])"},
        {"empty embedding and metadata are kept",
         {doc("a", "x", Vector{}, Metadata{})},
         R"([{"embedding":[],"id":"a","metadata":{},"text":"x"}])"},
        {"metadata keys in byte order",
         {doc("a", "x", std::nullopt, Metadata{{"b", "2"}, {"a", "1"}, {"B", "3"}})},
         R"([{"id":"a","metadata":{"B":"3","a":"1","b":"2"},"text":"x"}])"},
        {"documents in the given order",
         {doc("z", "1"), doc("a", "q\"\n")},
         R"([{"id":"z","text":"1"},{"id":"a","text":"q\"\n"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(add_docs_json(c.docs), c.json);
    }
}

// The options object is sent only when upsert has a value; false is sent explicitly, not dropped.
TEST_F(ManageWithDouble, AddDocsSendsOptionsOnlyWhenUpsertIsSet) {
    struct Case {
        const char* name;
        std::optional<MutationOptions> options;
        const char* options_json;  // between "indexName" and "projectId"
    };
    const Case cases[] = {
        {"no options", std::nullopt, ""},
        {"upsert unset", MutationOptions{}, ""},
        {"upsert false", MutationOptions{false}, R"("options":{"upsert":false},)"},
        {"upsert true", MutationOptions{true}, R"("options":{"upsert":true},)"},
    };
    const ManageClient manage = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_double().reset();
        // Each case reseeds the two-document index before adding "c".
        put_docs_index();
        const auto added = run(manage.add_docs(
            "docs", {doc("c", "gamma", Vector{0.1f, 1.0f}, Metadata{{"y", "1"}, {"x", "2"}})},
            c.options));
        ASSERT_TRUE(added.has_value()) << error_text(added);
        EXPECT_EQ(added->doc_count, 1u);
        const std::vector<RecordedRequest> seen = shared_double().requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(
            seen[0].body,
            std::string(
                R"({"action":"addDocs","clientId":"c-1","docs":[{"embedding":[0.10000000149011612,1.0],"id":"c","metadata":{"x":"2","y":"1"},"text":"gamma"}],"indexName":"docs",)") +
                c.options_json + R"("projectId":"test-project","sdkVersion":"0.7.0"})");
    }
    // The last case left the seeded two documents plus "c", so three remain.
    const auto docs = run(manage.get_docs("docs"));
    ASSERT_TRUE(docs.has_value()) << error_text(docs);
    EXPECT_EQ(docs->size(), 3u);
}

// delete_docs counts the ids passed (2, including the unknown "nope"), while the index loses only
// "b" and keeps 1 document.
TEST_F(ManageWithDouble, DeleteDocsSendsTheIdsAndChangesTheIndex) {
    put_docs_index();
    const ManageClient manage = client();
    const auto deleted = run(manage.delete_docs("docs", {"b", "nope"}));
    ASSERT_TRUE(deleted.has_value()) << error_text(deleted);
    EXPECT_EQ(deleted->doc_count, 2u);
    const std::vector<RecordedRequest> seen = shared_double().requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(
        seen[0].body,
        R"({"action":"deleteDocs","clientId":"c-1","docIds":["b","nope"],"indexName":"docs","projectId":"test-project","sdkVersion":"0.7.0"})");
    const auto info = run(manage.get_index("docs"));
    ASSERT_TRUE(info.has_value()) << error_text(info);
    EXPECT_EQ(info->doc_count, 1u);
}

}  // namespace
}  // namespace vorn::cloud
