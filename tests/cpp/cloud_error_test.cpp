/*
 * Checks, against literal strings, the two text forms that each CloudError variant gives and the
 * JSON that a RequestBody turns into. The display form puts a fixed phrase per variant before the
 * payload. The debug form names the variant and quotes its payload, escaping quotes, newlines,
 * backslashes and control bytes. The HttpError payload nests in its own debug form. In each JSON
 * case the keys keep the order of the body's fields, absent optional ones are dropped, and an
 * sdkVersion key comes last.
 */
#include "cloud/cloud_error.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/cloud_client.h"

namespace vorn::cloud {
namespace {

TEST(CloudError, DisplayAndDebugFormOfEveryVariant) {
    struct Case {
        CloudError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {CloudError::RequestFailed{
             net::HttpError(net::HttpError::Kind::Connect, "Connection refused")},
         "HTTP request failed: Connection refused",
         R"x(RequestFailed(HttpError("Connection refused")))x"},
        {CloudError::RequestFailed{net::HttpError(net::HttpError::Kind::Cancelled)},
         "HTTP request failed: request cancelled",
         R"x(RequestFailed(HttpError("request cancelled")))x"},
        {CloudError::IndexNotFound{"docs (gone)"}, "Index not found: docs (gone)",
         R"x(IndexNotFound("docs (gone)"))x"},
        {CloudError::AuthenticationFailed{}, "Authentication failed: invalid credentials",
         "AuthenticationFailed"},
        {CloudError::InvalidResponse{"HTTP 500 Internal Server Error: a \"b\"\n\\"},
         "Invalid response: HTTP 500 Internal Server Error: a \"b\"\n\\",
         R"x(InvalidResponse("HTTP 500 Internal Server Error: a \"b\"\n\\"))x"},
        {CloudError::UploadFailed{"Failed after 3 retries: x"},
         "Upload failed: Failed after 3 retries: x",
         R"x(UploadFailed("Failed after 3 retries: x"))x"},
        {CloudError::JobFailed{"Unknown error"}, "Job failed: Unknown error",
         R"x(JobFailed("Unknown error"))x"},
        {CloudError::JobTimeout{1800}, "Job timed out after 1800 seconds", "JobTimeout(1800)"},
        {CloudError::ValidationError{"tab\there \x01"}, "Validation error: tab\there \x01",
         R"x(ValidationError("tab\there \u{1}"))x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(RequestBody, KeysComeInFieldOrderAndAbsentOnesAreLeftOut) {
    struct Case {
        RequestBody body;
        const char* json;
    };
    // Each case lists action, projectId, indexName and clientId in field order. The third case
    // shows a quote in projectId escaped as \" and a missing indexName left out, with clientId
    // still following projectId.
    const Case cases[] = {
        {{"getIndex", "p", "idx", "c-1"},
         R"({"action":"getIndex","projectId":"p","indexName":"idx","clientId":"c-1","sdkVersion":"0.7.0"})"},
        {{"getIndexUrl", "p", "idx", std::nullopt},
         R"({"action":"getIndexUrl","projectId":"p","indexName":"idx","sdkVersion":"0.7.0"})"},
        {{"getIndex", "p\"q", std::nullopt, "c"},
         R"({"action":"getIndex","projectId":"p\"q","clientId":"c","sdkVersion":"0.7.0"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_json(c.body), c.json);
}

}  // namespace
}  // namespace vorn::cloud
