/*
 * Exercises CloudClient against a local service double that all tests share. Each fixture test
 * resets the double, scripts one answer per request for a path with answer_on_path, builds a
 * client on the double's manage URL and blocks on the returned task. The tests then compare either
 * the recorded requests (method, path, exact body, header order) or the error_text of the result.
 * They cover the two JSON envelopes, the mapping of HTTP statuses to messages, body decoding
 * failures, downloads and transport failures, plus the pure download_limit rule.
 */
#include "cloud/cloud_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/endpoints.h"
#include "core/json_value.h"
#include "core/record_json.h"
#include "net/runtime.h"
#include "service_double.h"

namespace vorn::cloud {
namespace {

using json::Array;
using json::Node;
using json::Object;
using testing::CannedServer;
using testing::error_text;
using testing::RecordedRequest;
using testing::shared_double;
using testing::SHARED_PROJECT_KEY;

// Answer scripts for the double: {"status": S, "body": B} and friends, one per request.
std::string answer_on_path(std::string_view path, std::string_view answer) {
    // Builds the script that makes the double give the listed answers on one path. The answer is
    // pasted in verbatim and must already be JSON; the path goes between quotes unchanged, so it
    // must hold nothing that needs JSON escaping.
    return R"({"path": ")" + std::string(path) + R"(", "answers": [)" + std::string(answer) + "]}";
}

// Fixture for tests that talk to the shared double over real HTTP; gtest builds a new instance per
// test, so each test gets its own runtime.
class CloudWithDouble : public ::testing::Test {
  protected:
    // The double outlives single tests, so its scripts and recorded requests are cleared first;
    // otherwise requests() would also list earlier tests' traffic.
    void SetUp() override { shared_double().reset(); }

    // Every client built here targets the double's manage URL as project test-project with the key
    // the double accepts; only the client id varies.
    CloudClient client(std::optional<std::string> client_id = std::nullopt) const {
        return CloudClient(shared_double().manage_url(), "test-project",
                           std::string(SHARED_PROJECT_KEY), std::move(client_id),
                           net::HttpClient());
    }

    template <class T>
    T run(net::Task<T> task) {
        // Blocks the test thread until the task finishes on the runtime, then hands back its
        // result.
        return runtime_.block_on(std::move(task));
    }

    net::Runtime runtime_{2};
};

// The rule the cases expect: no count allows 4 GiB; otherwise the limit is 64 MiB plus 1 MiB per
// document, so 3 documents give 67 MiB, and a sum past the largest uint64 stops at that maximum
// instead of wrapping.
TEST(DownloadLimit, CountsEachDocumentAboveABase) {
    constexpr std::uint64_t MIB = 1 << 20;
    const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
        {std::nullopt, std::uint64_t{4} << 30},
        {0, 64 * MIB},
        {3, 67 * MIB},
        {1'000'000, 64 * MIB + 1'000'000 * MIB},
        {std::numeric_limits<std::uint64_t>::max() / 2, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& [count, limit] : cases) {
        // The count is streamed so that a failing case names its input, with 0 standing for
        // nullopt.
        EXPECT_EQ(download_limit(count), limit) << count.value_or(0);
    }
}

// The two-argument constructor fills in the default manage endpoint and leaves the client id
// unset.
TEST(CloudClientNew, UsesTheDefaultEndpointAndNoClientId) {
    const CloudClient client("proj", "key");
    EXPECT_EQ(client.base_url, cloud_api_manage_url());
    EXPECT_EQ(client.project_id, "proj");
    EXPECT_EQ(client.project_key, "key");
    EXPECT_FALSE(client.client_id.has_value());
}

// The merged envelope combines action, projectId, sdkVersion and any clientId with the keys of
// object data, and prints all keys in sorted order. A data key of the same name wins over the
// envelope's, and data that is not an object adds nothing.
TEST_F(CloudWithDouble, MergedEnvelopeIsSortedWithDataMergedLast) {
    struct Case {
        const char* name;
        const char* action;
        std::optional<std::string> client_id;
        std::optional<Node> data;
        const char* body;
    };
    Object job;
    job["jobId"] = "job-1";
    Object upload;
    upload["indexName"] = "docs";
    upload["modelId"] = "m";
    upload["docCount"] = 3;
    // The unsigned value serializes like the signed 3 above, as a bare number, which the
    // initUpload body shows with dimension 4.
    upload["dimension"] = 4u;
    Object overrides;
    overrides["action"] = "other";
    overrides["projectId"] = "p2";
    overrides["sdkVersion"] = "9";
    overrides["clientId"] = "c2";
    Object options;
    options["docIds"] = Array{Node("a"), Node("b")};
    Object get_docs;
    get_docs["indexName"] = "docs";
    get_docs["options"] = std::move(options);
    // In the initUpload case the data keys interleave alphabetically with the envelope keys; for
    // example, dimension and docCount land between clientId and indexName.
    const Case cases[] = {
        {"no client id, no data", "listIndexes", std::nullopt, std::nullopt,
         R"({"action":"listIndexes","projectId":"test-project","sdkVersion":"0.7.0"})"},
        {"job status", "getJobStatus", "c-1", Node(job),
         R"({"action":"getJobStatus","clientId":"c-1","jobId":"job-1","projectId":"test-project","sdkVersion":"0.7.0"})"},
        {"init upload", "initUpload", "c-1", Node(upload),
         R"({"action":"initUpload","clientId":"c-1","dimension":4,"docCount":3,"indexName":"docs","modelId":"m","projectId":"test-project","sdkVersion":"0.7.0"})"},
        {"data replaces envelope keys", "getDocs", "c-1", Node(overrides),
         R"({"action":"other","clientId":"c2","projectId":"p2","sdkVersion":"9"})"},
        {"nested data", "getDocs", std::nullopt, Node(get_docs),
         R"({"action":"getDocs","indexName":"docs","options":{"docIds":["a","b"]},"projectId":"test-project","sdkVersion":"0.7.0"})"},
        {"array data is ignored", "listIndexes", "c-1", Node(Array{Node(1)}),
         R"({"action":"listIndexes","clientId":"c-1","projectId":"test-project","sdkVersion":"0.7.0"})"},
        {"number data is ignored", "listIndexes", std::nullopt, Node(5),
         R"({"action":"listIndexes","projectId":"test-project","sdkVersion":"0.7.0"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset runs per case, so the single recorded request checked below belongs to this
        // case.
        shared_double().reset();
        // A 200 answer with body true lets make_request<bool> succeed, so only the sent body is
        // under test.
        shared_double().fail(answer_on_path("/v1/manage", R"({"status": 200, "body": true})"));
        const CloudClient cloud = client(c.client_id);
        const Result<bool, CloudError> answer = run(cloud.make_request<bool>(c.action, c.data));
        ASSERT_TRUE(answer.has_value()) << error_text(answer);
        EXPECT_TRUE(*answer);
        const std::vector<RecordedRequest> seen = shared_double().requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].path, "/v1/manage");
        // The body is compared byte for byte, so key order and the absence of spaces both matter.
        EXPECT_EQ(seen[0].body, c.body);
    }
}

// Checks both request builders: make_request and get_index_info must each send Content-Type before
// X-Project-Key, and neither may send an Expect header.
TEST_F(CloudWithDouble, BothEnvelopesSendTheTwoHeadersInOrder) {
    // The stored index gives getIndex something to find; the scripted answer below is meant for
    // the listIndexes call.
    shared_double().put_index(R"({"name": "docs", "documents": []})");
    shared_double().fail(answer_on_path("/v1/manage", R"({"status": 200, "body": true})"));
    const CloudClient cloud = client("c-1");
    ASSERT_TRUE(run(cloud.make_request<bool>("listIndexes")).has_value());
    ASSERT_TRUE(run(cloud.get_index_info("docs")).has_value());
    const std::vector<RecordedRequest> seen = shared_double().requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const RecordedRequest& r : seen) {
        std::vector<std::string> names;
        for (const auto& [name, value] : r.headers) names.push_back(name);
        const auto type = std::find(names.begin(), names.end(), "Content-Type");
        const auto key = std::find(names.begin(), names.end(), "X-Project-Key");
        ASSERT_NE(type, names.end());
        ASSERT_NE(key, names.end());
        // Iterators into the same vector compare by position, so this checks the order in which
        // the headers were sent.
        EXPECT_LT(type, key);
        EXPECT_EQ(*r.header("Content-Type"), "application/json");
        EXPECT_EQ(*r.header("X-Project-Key"), SHARED_PROJECT_KEY);
        EXPECT_EQ(r.header("Expect"), nullptr);
    }
}

// Unlike the merged envelope, the getIndex and getIndexUrl bodies keep a fixed order: action,
// projectId, indexName, then clientId when set, then sdkVersion.
TEST_F(CloudWithDouble, FixedEnvelopeKeepsFieldOrder) {
    // The empty id stands for a client without one, so both shapes of the body are checked.
    for (const char* id : {"", "c-9"}) {
        SCOPED_TRACE(id);
        shared_double().reset();
        shared_double().put_index(
            R"({"name": "docs", "documents": [{"id": "a", "text": "x", "embedding": [1, 2]}]})");
        const std::string client_id = id;
        const CloudClient cloud =
            client(client_id.empty() ? std::nullopt : std::optional<std::string>(client_id));
        const Result<IndexInfo, CloudError> info = run(cloud.get_index_info("docs"));
        ASSERT_TRUE(info.has_value()) << error_text(info);
        EXPECT_EQ(info->name, "docs");
        EXPECT_EQ(info->status, IndexStatus::Ready);
        EXPECT_EQ(info->doc_count, 1u);
        const Result<IndexUrls, CloudError> urls = run(cloud.get_index_urls("docs"));
        ASSERT_TRUE(urls.has_value()) << error_text(urls);
        const std::vector<RecordedRequest> seen = shared_double().requests();
        // Two requests are expected, getIndex and then getIndexUrl, recorded in call order.
        ASSERT_EQ(seen.size(), 2u);
        const std::string client_part =
            client_id.empty() ? "" : R"(,"clientId":")" + client_id + "\"";
        EXPECT_EQ(seen[0].body,
                  R"({"action":"getIndex","projectId":"test-project","indexName":"docs")" +
                      client_part + R"(,"sdkVersion":"0.7.0"})");
        EXPECT_EQ(seen[1].body,
                  R"({"action":"getIndexUrl","projectId":"test-project","indexName":"docs")" +
                      client_part + R"(,"sdkVersion":"0.7.0"})");
    }
}

// Selects the client call that outcome() makes; the first three go to /v1/manage, and the last two
// download from a file URL.
enum class Op { Merged, GetIndex, GetIndexUrls, Binary, Documents };

struct StatusCase {
    const char* name;
    Op op;
    std::string answer;  // one answer object of the double's script
    std::string display;
    // Set when the message ends with text that is not fixed by the case, so only its start is
    // compared.
    bool prefix_only = false;
};

// Table-driven fixture: each case scripts one answer, runs one operation and checks the resulting
// display text.
class CloudStatus : public CloudWithDouble {
  protected:
    // Runs the operation against a scripted answer and returns its display text.
    std::string outcome(const StatusCase& c) {
        // The reset runs per case, so the new script is the only one on the path.
        shared_double().reset();
        const CloudClient cloud = client("c-1");
        switch (c.op) {
            case Op::Merged:
                shared_double().fail(answer_on_path("/v1/manage", c.answer));
                return error_text(run(cloud.make_request<bool>("validateCredentials")));
            case Op::GetIndex:
                shared_double().fail(answer_on_path("/v1/manage", c.answer));
                return error_text(run(cloud.get_index_info("idx")));
            case Op::GetIndexUrls:
                shared_double().fail(answer_on_path("/v1/manage", c.answer));
                return error_text(run(cloud.get_index_urls("idx")));
            case Op::Binary:
                // Downloads take an absolute URL, so the scripted path is joined to the double's
                // origin before the call.
                shared_double().fail(answer_on_path("/files/f", c.answer));
                return error_text(
                    run(cloud.download_index_binary(shared_double().origin() + "/files/f")));
            case Op::Documents:
                shared_double().fail(answer_on_path("/files/f", c.answer));
                return error_text(
                    run(cloud.download_documents(shared_double().origin() + "/files/f")));
        }
        // Reached only for a value outside the listed enumerators; it keeps every path of the
        // function returning.
        return {};
    }

    void check(const std::vector<StatusCase>& cases) {
        for (const StatusCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string text = outcome(c);
            if (c.prefix_only) {
                // rfind from position 0 returns 0 exactly when text starts with display, so this
                // is a prefix test.
                EXPECT_EQ(text.rfind(c.display, 0), 0u) << text;
            } else {
                EXPECT_EQ(text, c.display);
            }
        }
    }
};

// The mapping expected for service calls: 401 and 403 say authentication failed and quote the body
// untouched. On index calls a 404 becomes Index not found, with the trimmed body in parentheses.
// The parentheses are dropped when the body is empty, is the text Unknown error, or cannot be
// read; a body of only white space still gives empty parentheses.
TEST_F(CloudStatus, StatusRulesOfServiceRequests) {
    // A 404 outside an index call stays a plain HTTP error, and 204 is rejected for lacking JSON.
    // A code with no known reason phrase shows <unknown status code>, and a 302 is reported, not
    // followed. A charset from Content-Type converts the body to UTF-8, invalid bytes show as
    // U+FFFD, and an unreadable 500 body shows Unknown error.
    check({
        {"401", Op::Merged, R"({"status": 401, "body": "bad key"})",
         "Invalid response: Authentication failed (HTTP 401 Unauthorized): bad key"},
        {"403", Op::Merged, R"({"status": 403, "body": "no access"})",
         "Invalid response: Authentication failed (HTTP 403 Forbidden): no access"},
        {"403 for an index", Op::GetIndex, R"({"status": 403, "body": " no "})",
         "Invalid response: Authentication failed (HTTP 403 Forbidden):  no "},
        {"404 without an index name", Op::Merged, R"({"status": 404, "body": "missing"})",
         "Invalid response: HTTP 404 Not Found: missing"},
        {"404 empty", Op::GetIndex, R"({"status": 404, "body": ""})", "Index not found: idx"},
        {"404 with text", Op::GetIndex, R"({"status": 404, "body": "  gone away\n"})",
         "Index not found: idx (gone away)"},
        {"404 trimmed of unicode space", Op::GetIndexUrls,
         R"({"status": 404, "body": "\u00a0\u3000gone\u2029"})", "Index not found: idx (gone)"},
        {"404 with white space only", Op::GetIndex, R"({"status": 404, "body": " \n"})",
         "Index not found: idx ()"},
        {"404 Unknown error", Op::GetIndex, R"({"status": 404, "body": "Unknown error"})",
         "Index not found: idx"},
        {"404 unreadable", Op::GetIndexUrls,
         R"({"status": 404, "body": "0123456789", "truncate": true})", "Index not found: idx"},
        {"204", Op::Merged, R"({"status": 204, "body": "ignored"})",
         "Invalid response: HTTP 204: No Content - expected JSON response body"},
        {"204 for an index", Op::GetIndex, R"({"status": 204})",
         "Invalid response: HTTP 204: No Content - expected JSON response body"},
        {"500", Op::Merged, R"({"status": 500, "body": "oops "})",
         "Invalid response: HTTP 500 Internal Server Error: oops "},
        {"500 for an index", Op::GetIndex, R"({"status": 500, "body": "oops"})",
         "Invalid response: HTTP 500 Internal Server Error: oops"},
        {"500 unreadable", Op::Merged, R"({"status": 500, "body": "0123456789", "truncate": true})",
         "Invalid response: HTTP 500 Internal Server Error: Unknown error"},
        {"500 in latin-1", Op::Merged,
         R"({"status": 500, "bodyBase64": "Y2Fm6Q==",
             "headers": {"Content-Type": "text/plain; charset=iso-8859-1"}})",
         "Invalid response: HTTP 500 Internal Server Error: caf\xC3\xA9"},
        {"500 not valid utf-8", Op::Merged, R"({"status": 500, "bodyBase64": "YmFkIP/DIGVuZA=="})",
         "Invalid response: HTTP 500 Internal Server Error: bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"599", Op::Merged, R"({"status": 599, "body": "x"})",
         "Invalid response: HTTP 599 <unknown status code>: x"},
        {"redirect is not followed", Op::Merged,
         R"({"status": 302, "body": "moved", "headers": {"Location": "/v1/other"}})",
         "Invalid response: HTTP 302 Found: moved"},
        {"dropped", Op::Merged, R"({"drop": true})", "HTTP request failed: ", true},
        {"dropped for an index", Op::GetIndex, R"({"drop": true})", "HTTP request failed: ", true},
    });
}

// Decode failures quote the JSON reader's own message for the same text, so the expected strings
// follow the reader's wording instead of copying it. A body cut short is a reading error instead,
// whose tail is not fixed, so only its start is compared.
TEST_F(CloudStatus, BodiesThatCannotBeDecoded) {
    const auto reader = [](auto result) { return result.error().message; };
    check({
        {"trailing letter", Op::Merged, R"({"status": 200, "body": "true x"})",
         "Invalid response: Failed to parse response for 'validateCredentials': error decoding "
         "response body: " +
             reader(json::read<bool>("true x"))},
        {"wrong type", Op::Merged, R"({"status": 200, "body": {"valid": true}})",
         "Invalid response: Failed to parse response for 'validateCredentials': error decoding "
         "response body: " +
             reader(json::read<bool>(R"({"valid":true})"))},
        {"cut short", Op::Merged, R"({"status": 200, "body": "true", "truncate": true})",
         "Invalid response: Failed to parse response for 'validateCredentials': error reading "
         "response body: ",
         true},
        {"index info", Op::GetIndex, R"({"status": 200, "body": {}})",
         "Invalid response: Failed to parse IndexInfo: error decoding response body: " +
             reader(json::read<IndexInfo>("{}"))},
        {"index urls without jsonUrl", Op::GetIndexUrls,
         R"({"status": 200, "body": {"indexUrl": "u"}})",
         "Invalid response: Failed to parse IndexUrls: error decoding response body: " +
             reader(json::read<IndexUrls>(R"({"indexUrl":"u"})"))},
        {"index urls cut short", Op::GetIndexUrls,
         R"({"status": 200, "body": "{}", "truncate": true})",
         "Invalid response: Failed to parse IndexUrls: error reading response body: ", true},
    });
}

// Accepted bodies: trailing white space after the value, status 201 as well as 200, and unknown
// fields such as extra, with jsonUrl and indexUrl read in any order.
TEST_F(CloudStatus, DecodableBodies) {
    const CloudClient cloud = client();
    shared_double().fail(answer_on_path("/v1/manage", R"({"status": 200, "body": "true "})"));
    const Result<bool, CloudError> flag = run(cloud.make_request<bool>("validateCredentials"));
    ASSERT_TRUE(flag.has_value()) << error_text(flag);
    EXPECT_TRUE(*flag);

    shared_double().fail(answer_on_path(
        "/v1/manage",
        R"({"status": 201, "body": {"jsonUrl": "j", "extra": [1], "indexUrl": "i"}})"));
    const Result<IndexUrls, CloudError> urls = run(cloud.get_index_urls("idx"));
    ASSERT_TRUE(urls.has_value()) << error_text(urls);
    EXPECT_EQ(urls->index_url, "i");
    EXPECT_EQ(urls->json_url, "j");
}

// Downloads use their own wording: Failed to download index binary or documents, then the status.
// A 404 gets no index-name rewrite, an empty body leaves an empty tail, and 204 gives No Content
// without the JSON remark. After a 200, a short read is a reading error, and a document list that
// is not an array is a decoding error.
TEST_F(CloudStatus, StatusRulesOfDownloads) {
    // The declared Content-Length of 10995116277760 bytes is 10 TiB, which both download kinds
    // report as larger than their 4 GiB limit.
    check({
        {"404", Op::Binary, R"({"status": 404, "body": "nope"})",
         "Invalid response: Failed to download index binary - HTTP 404 Not Found: nope"},
        {"404 empty", Op::Binary, R"({"status": 404, "body": ""})",
         "Invalid response: Failed to download index binary - HTTP 404 Not Found: "},
        {"403", Op::Binary, R"({"status": 403, "body": "denied"})",
         "Invalid response: Failed to download index binary - HTTP 403 Forbidden: denied"},
        {"401", Op::Documents, R"({"status": 401, "body": "who"})",
         "Invalid response: Failed to download documents - HTTP 401 Unauthorized: who"},
        {"204", Op::Binary, R"({"status": 204, "body": "x"})",
         "Invalid response: Failed to download index binary - HTTP 204: No Content"},
        {"204 documents", Op::Documents, R"({"status": 204})",
         "Invalid response: Failed to download documents - HTTP 204: No Content"},
        {"500 unreadable", Op::Documents,
         R"({"status": 500, "body": "0123456789", "truncate": true})",
         "Invalid response: Failed to download documents - HTTP 500 Internal Server Error: "
         "Unknown error"},
        {"binary cut short", Op::Binary, R"({"status": 200, "body": "0123", "truncate": true})",
         "Invalid response: Failed to download index binary: error reading response body: ", true},
        {"documents cut short", Op::Documents, R"({"status": 200, "body": "[]", "truncate": true})",
         "Invalid response: Failed to parse documents: error reading response body: ", true},
        {"documents not an array", Op::Documents, R"({"status": 200, "body": {}})",
         "Invalid response: Failed to parse documents: error decoding response body: " +
             json::read<std::vector<DocumentInfo>>("{}").error().message},
        {"binary declared too long", Op::Binary,
         R"({"endless": true, "contentLength": 10995116277760})",
         "Invalid response: Failed to download index binary: error reading response body: "
         "response body larger than the limit of 4 GiB"},
        {"documents declared too long", Op::Documents,
         R"({"endless": true, "contentLength": 10995116277760})",
         "Invalid response: Failed to parse documents: error reading response body: response "
         "body larger than the limit of 4 GiB"},
        {"dropped", Op::Binary, R"({"drop": true})", "HTTP request failed: ", true},
        {"dropped documents", Op::Documents, R"({"drop": true})", "HTTP request failed: ", true},
    });
}

// A 200 with an empty body is a valid empty binary, and an empty JSON array padded with spaces is
// a valid empty document list.
TEST_F(CloudStatus, EmptyDownloadsAreNotErrors) {
    const CloudClient cloud = client();
    const std::string url = shared_double().origin() + "/files/f";
    shared_double().fail(answer_on_path("/files/f", R"({"status": 200, "body": ""})"));
    const Result<Bytes, CloudError> bytes = run(cloud.download_index_binary(url));
    ASSERT_TRUE(bytes.has_value()) << error_text(bytes);
    EXPECT_TRUE(bytes->empty());
    shared_double().fail(answer_on_path("/files/f", R"({"status": 200, "body": " [] "})"));
    const Result<std::vector<DocumentInfo>, CloudError> docs = run(cloud.download_documents(url));
    ASSERT_TRUE(docs.has_value()) << error_text(docs);
    EXPECT_TRUE(docs->empty());
}

// End-to-end use of a stored index: get_index_urls supplies the URLs, then net::both fetches the
// two files concurrently and yields both results together.
TEST_F(CloudWithDouble, DownloadsAHostedIndex) {
    shared_double().put_index(R"({"name": "docs", "documents": [
        {"id": "b", "text": "second", "metadata": {"k": "v"}, "embedding": [0.5, 1]},
        {"id": "a", "text": "first", "embedding": [2, 3]}]})");
    const CloudClient cloud = client("c-1");
    const Result<IndexUrls, CloudError> urls = run(cloud.get_index_urls("docs"));
    ASSERT_TRUE(urls.has_value()) << error_text(urls);

    // The two downloads at once, as a session does.
    const auto [binary, docs] = run(net::both(cloud.download_index_binary(urls->index_url),
                                              cloud.download_documents(urls->json_url)));
    ASSERT_TRUE(binary.has_value()) << error_text(binary);
    ASSERT_TRUE(docs.has_value()) << error_text(docs);
    ASSERT_GE(binary->size(), 4u);
    EXPECT_EQ(std::string(binary->begin(), binary->begin() + 4), "VORN");
    ASSERT_EQ(docs->size(), 2u);
    // Documents come back in stored order, b before a, not sorted by id; metadata stays absent
    // when the stored document had none.
    EXPECT_EQ((*docs)[0].id, "b");
    EXPECT_EQ((*docs)[0].text, "second");
    ASSERT_TRUE((*docs)[0].metadata.has_value());
    EXPECT_EQ((*docs)[0].metadata->at("k"), "v");
    EXPECT_EQ((*docs)[1].id, "a");
    EXPECT_FALSE((*docs)[1].metadata.has_value());

    const std::vector<RecordedRequest> seen = shared_double().requests();
    ASSERT_EQ(seen.size(), 3u);  // the URLs, then the two downloads
    // Index 0 is the POST for the URLs, so only the downloads are checked here: each must be a
    // bodyless GET.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, "GET");
        EXPECT_EQ(seen[i].header("X-Project-Key"), nullptr) << "downloads carry no credentials";
        EXPECT_TRUE(seen[i].body.empty());
    }
}

// The same rules apply to the double's own answers without a script: an unknown index yields Index
// not found with some detail, and a key the double does not accept yields a 401.
TEST_F(CloudWithDouble, MissingIndexAndWrongKeyFromTheDouble) {
    const CloudClient cloud = client();
    EXPECT_EQ(error_text(run(cloud.get_index_info("nope"))).rfind("Index not found: nope (", 0),
              0u);
    const CloudClient wrong(shared_double().manage_url(), "test-project", "wrong-key", std::nullopt,
                            net::HttpClient());
    EXPECT_EQ(error_text(run(wrong.make_request<bool>("listIndexes")))
                  .rfind("Invalid response: Authentication failed (HTTP 401 Unauthorized): ", 0),
              0u);
}

// Failures before any usable HTTP answer display as HTTP request failed for both envelopes. The
// cases are a closed port, a server replying with text that is not HTTP, a TLS server whose
// self-signed certificate is refused, and a project key holding CR LF that cannot be a header
// value.
TEST_F(CloudWithDouble, NoResponseIsRequestFailed) {
    CannedServer garbage("garbage\r\n\r\n");
    testing::SelfSignedCertificate tls;
    testing::ServiceDouble::Options options;
    options.tls_cert = tls.cert();
    options.tls_key = tls.key();
    testing::ServiceDouble https(options);
    struct Case {
        const char* name;
        std::string base_url;
        std::string key;
        std::string display;
        // Text that must appear anywhere in the message; the empty string matches every message.
        const char* part;
    };
    // Port 1 on the loopback address is expected to refuse the connection.
    const Case cases[] = {
        {"connection refused", "http://127.0.0.1:1/v1/manage", "k", "HTTP request failed: ", ""},
        {"not HTTP", garbage.url(), "k", "HTTP request failed: ", ""},
        {"self-signed certificate", https.manage_url(), "test-key",
         "HTTP request failed: ", "certificate"},
        {"key that is no header value", shared_double().manage_url(), "key-\r\nX-Other: 1",
         "HTTP request failed: invalid value for header 'X-Project-Key'", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudClient cloud(c.base_url, "test-project", c.key, std::nullopt, net::HttpClient());
        for (const std::string& text : {error_text(run(cloud.make_request<bool>("listIndexes"))),
                                        error_text(run(cloud.get_index_info("idx")))}) {
            EXPECT_EQ(text.rfind(c.display, 0), 0u) << text;
            EXPECT_NE(text.find(c.part), std::string::npos) << text;
            // The text after the CR LF in the key must never appear in any message.
            EXPECT_EQ(text.find("X-Other"), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace vorn::cloud
