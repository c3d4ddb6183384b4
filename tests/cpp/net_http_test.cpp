/*
 * Tests the HTTP client at two levels. The first covers pure helpers: the mapping from libcurl
 * codes to error kinds, the display texts, status texts, charset parsing and text decoding. The
 * second sends real transfers to a shared service double, which is scripted per path with JSON
 * answers and records what it receives, and to canned, silent and TLS servers. Each transfer runs
 * on a fresh two-thread runtime that blocks until send finishes, so one client is reused across
 * many runtimes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/http_internal.h"
#include "net/runtime.h"
#include "service_double.h"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;
using testing::CannedServer;
using testing::RecordedRequest;
using testing::ServiceDouble;
using testing::shared_double;
using testing::SilentServer;

// Upper bound on how long the cancellation test waits for the cancelled task to report its
// outcome.
constexpr auto PATIENCE = 30s;

// Builds a new runtime for each call and blocks until the transfer ends; the client outlives every
// such runtime.
HttpResult fetch(const HttpClient& client, HttpRequest request) {
    Runtime runtime(2);
    return runtime.block_on(client.send(std::move(request)));
}

// Only the URL is set; every other field keeps the defaults of HttpRequest.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

using Kind = HttpError::Kind;

// Checks both kind_of and curl_failure against the table, so the two agree; the trace names the
// code by libcurl's own text when a case fails.
TEST(HttpError, LibcurlCodesInUseMapToTheirKind) {
    struct Case {
        CURLcode code;
        Kind kind;
    };
    const Case cases[] = {
        {CURLE_UNSUPPORTED_PROTOCOL, Kind::InvalidUrl},
        {CURLE_URL_MALFORMAT, Kind::InvalidUrl},
        {CURLE_COULDNT_RESOLVE_PROXY, Kind::Resolve},
        {CURLE_COULDNT_RESOLVE_HOST, Kind::Resolve},
        {CURLE_COULDNT_CONNECT, Kind::Connect},
        {CURLE_PROXY, Kind::Connect},
        {CURLE_SSL_CONNECT_ERROR, Kind::Tls},
        {CURLE_PEER_FAILED_VERIFICATION, Kind::Tls},
        {CURLE_SSL_CACERT_BADFILE, Kind::Tls},
        {CURLE_OPERATION_TIMEDOUT, Kind::Timeout},
        {CURLE_SEND_ERROR, Kind::Send},
        {CURLE_SEND_FAIL_REWIND, Kind::Send},
        {CURLE_RECV_ERROR, Kind::Receive},
        {CURLE_GOT_NOTHING, Kind::Receive},
        {CURLE_PARTIAL_FILE, Kind::Receive},
        {CURLE_WEIRD_SERVER_REPLY, Kind::Protocol},
        {CURLE_HTTP2, Kind::Protocol},
        {CURLE_HTTP2_STREAM, Kind::Protocol},
        {CURLE_TOO_MANY_REDIRECTS, Kind::Protocol},
        {CURLE_BAD_CONTENT_ENCODING, Kind::Protocol},
        {CURLE_FAILED_INIT, Kind::Local},
        {CURLE_OUT_OF_MEMORY, Kind::Local},
        {CURLE_WRITE_ERROR, Kind::Local},
        {CURLE_READ_ERROR, Kind::Local},
        {CURLE_BAD_FUNCTION_ARGUMENT, Kind::Local},
        {CURLE_UNKNOWN_OPTION, Kind::Local},
        {CURLE_NOT_BUILT_IN, Kind::Local},
        {CURLE_ABORTED_BY_CALLBACK, Kind::Other},
        {CURLE_FTP_ACCEPT_FAILED, Kind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(curl_easy_strerror(c.code));
        EXPECT_EQ(kind_of(c.code), c.kind);
        EXPECT_EQ(curl_failure(c.code, nullptr).kind, c.kind);
    }
}

TEST(HttpError, EveryLibcurlFailureShowsLibcurlsText) {
    // Walks every code from the first failure up to, but not including, CURL_LAST, so codes
    // without an entry in the table are covered as well.
    for (int value = CURLE_OK + 1; value < CURL_LAST; ++value) {
        const auto code = static_cast<CURLcode>(value);
        SCOPED_TRACE(value);
        const HttpError plain = curl_failure(code, nullptr);
        EXPECT_EQ(plain.display(), curl_easy_strerror(code));
        EXPECT_FALSE(plain.in_body);
        // The error buffer's text wins, without its line end.
        EXPECT_EQ(curl_failure(code, "Failed to connect to 127.0.0.1 port 1\n").display(),
                  "Failed to connect to 127.0.0.1 port 1");
        // An empty error buffer falls back to libcurl's text, just as a null buffer does.
        EXPECT_EQ(curl_failure(code, "").display(), curl_easy_strerror(code));
    }
}

TEST(HttpError, DisplayOfEveryKind) {
    struct Case {
        HttpError error;
        const char* display;
    };
    // Setting in_body adds the body prefix to the display, which the last case checks.
    HttpError cut_short(Kind::Receive, "Transferred a partial file");
    cut_short.in_body = true;
    const Case cases[] = {
        {HttpError(Kind::InvalidHeaderName, "Bad Name"), "invalid header name 'Bad Name'"},
        {HttpError(Kind::InvalidHeaderValue, "X-Project-Key"),
         "invalid value for header 'X-Project-Key'"},
        {HttpError(Kind::Cancelled), "request cancelled"},
        {HttpError(Kind::ClientClosed), "HTTP client closed"},
        {HttpError(Kind::ForkedChild), "HTTP client cannot be used in a forked child process"},
        {HttpError(Kind::Local, "cannot create a transfer"), "cannot create a transfer"},
        {HttpError(Kind::Connect, "Couldn't connect to server"), "Couldn't connect to server"},
        {HttpError(Kind::TooLarge, "response header too large"), "response header too large"},
        {cut_short, "error reading response body: Transferred a partial file"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

class HttpWithDouble : public ::testing::Test {
  protected:
    // Resets the shared double so that the scripted answers and recorded requests of an earlier
    // test cannot leak into this one.
    void SetUp() override { shared_double().reset(); }
    ServiceDouble& service() { return shared_double(); }
    std::string url(std::string_view path) { return service().origin() + std::string(path); }
};

// Codes without a standard phrase, whether inside the usual range (299, 599) or beyond it (999),
// get a placeholder after the number.
TEST(HttpText, StatusTextHasTheStandardReasonPhrase) {
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {301, "301 Moved Permanently"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text) << status;
}

// The cases cover a case-insensitive parameter name, spaces around '=', quoted values with
// backslash escapes, parameters without a value that are skipped, and an empty value that gives
// "".
TEST(HttpText, CharsetIsTheLowerCasedParameterOfTheContentType) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"text/plain", ""},
        {"text/plain; charset=utf-8", "utf-8"},
        {"text/plain;charset=ISO-8859-1", "iso-8859-1"},
        {"text/html; q=1; Charset = \"Windows-1252\" ; x=y", "windows-1252"},
        {"text/plain; format=flowed; charset=\"a\\\"b\"", "a\"b"},
        {"text/plain; flag; charset=latin1", "latin1"},
        {"application/json; charset=", ""},
    };
    for (const auto& [content_type, charset] : cases) {
        EXPECT_EQ(charset_of(content_type), charset) << content_type;
    }
}

TEST(HttpText, DecodeReplacesEachInvalidSequenceOnce) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* charset;
        std::string text;
    };
    // The UTF-8 bytes of U+FFFD, the replacement character.
    const std::string R = "\xEF\xBF\xBD";
    // The counts show how invalid input is grouped: a cut-off prefix such as F0 9F 98 gives a
    // single R, while C0 AF gives two, because C0 never begins a valid sequence, and F4 90 80 80
    // gives four.
    const Case cases[] = {
        {"ascii", "plain", "", "plain"},
        {"utf-8 of 1 to 4 bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "utf-8",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation byte", "a\x80z", "", "a" + R + "z"},
        {"cut-off 4-byte sequence", "a\xF0\x9F\x98", "", "a" + R},
        {"cut-off sequence before ascii", "\xE2\x82z", "", R + "z"},
        {"overlong form", "\xC0\xAF", "", R + R},
        {"overlong 3-byte form", "\xE0\x80\xAF", "", R + R + R},
        {"surrogate", "\xED\xA0\x80", "", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "", R + R + R + R},
        {"invalid lead bytes", "\xF5\xFF", "utf8", R + R},
        {"latin-1", "caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
        {"windows-1252", "\x80", "windows-1252", "\xE2\x82\xAC"},
        {"utf-16le", std::string("h\0i\0", 4), "utf-16le", "hi"},
        {"invalid in shift_jis",
         "a\x80"
         "b",
         "shift_jis", "a" + R + "b"},
        {"cut off in shift_jis", "a\x82", "shift_jis", "a" + R},
        {"unknown charset is read as utf-8", "\xC3\xA9\xFF", "no-such-charset", "\xC3\xA9" + R},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_text(c.bytes, c.charset), c.text) << c.name;
    }
}

TEST_F(HttpWithDouble, SendsMethodHeadersAndBodyAsGiven) {
    struct Case {
        const char* name;
        HttpMethod method;
        const char* method_name;
        std::string path;
        std::vector<HttpHeader> headers;
        std::string body;
    };
    const Case cases[] = {
        {"get", HttpMethod::Get, "GET", "/files/nothing", {{"X-Trace", "t1"}}, ""},
        {"post json",
         HttpMethod::Post,
         "POST",
         "/v1/manage",
         {{"Content-Type", "application/json"}, {"X-Project-Key", "k"}},
         R"({"action":"x"})"},
        {"post without body", HttpMethod::Post, "POST", "/v1/manage", {}, ""},
        {"put bytes",
         HttpMethod::Put,
         "PUT",
         "/uploads/none",
         {{"Content-Type", "application/octet-stream"}},
         std::string("\0\x01\xFFpayload", 10)},
        {"empty header value", HttpMethod::Post, "POST", "/v1/manage", {{"X-Empty", ""}}, "{}"},
    };
    // One client serves every case; the reset before each case leaves exactly one recorded request
    // to inspect.
    HttpClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        HttpRequest request;
        request.method = c.method;
        request.url = url(c.path);
        request.headers = c.headers;
        request.body = c.body;
        ASSERT_TRUE(fetch(client, request).has_value());
        const std::vector<RecordedRequest> seen = service().requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method_name);
        EXPECT_EQ(seen[0].path, c.path);
        EXPECT_EQ(seen[0].body, c.body);
        // A client that sent Expect would wait for a 100-continue reply before sending the body.
        EXPECT_EQ(seen[0].header("Expect"), nullptr) << "no 100-continue round trip";
        // Position of the previous header in the received list; each header must appear at or
        // after it.
        std::size_t last = 0;
        for (const HttpHeader& h : c.headers) {
            const std::string* value = seen[0].header(h.name);
            ASSERT_NE(value, nullptr) << h.name;
            EXPECT_EQ(*value, h.value);
            // Headers arrive in the order they were given.
            std::size_t at = 0;
            while (seen[0].headers[at].first != h.name) ++at;
            EXPECT_GE(at, last);
            last = at;
        }
    }
}

TEST_F(HttpWithDouble, ResponseCarriesStatusContentTypeAndBody) {
    // The answers array scripts what the double replies on this path: here, a 200 response with a
    // Latin-1 content type.
    service().fail(R"({"path": "/files/latin", "answers": [{"status": 200, "body": "caf\u00e9",
        "headers": {"Content-Type": "text/plain; charset=iso-8859-1"}}]})");
    HttpClient client;
    const HttpResult result = fetch(client, get(url("/files/latin")));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->content_type, "text/plain; charset=iso-8859-1");
    // The double sends the UTF-8 bytes of "café"; read as Latin-1 they are four other letters.
    EXPECT_EQ(*result->bytes(), "caf\xC3\xA9");
    // Worked through: C3 read as Latin-1 is U+00C3, encoded as C3 83, and A9 is U+00A9, encoded as
    // C2 A9.
    EXPECT_EQ(*result->text(), "caf\xC3\x83\xC2\xA9");
}

TEST_F(HttpWithDouble, RedirectsAreFollowedOnlyWhenAsked) {
    HttpClient client;
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        // Both routes are scripted again on each pass, so the second pass does not rely on answers
        // left from the first.
        service().fail(R"({"path": "/files/moved", "answers": [{"status": 302, "body": "",
            "headers": {"Location": "/files/here"}}]})");
        service().fail(R"({"path": "/files/here", "answers": [{"status": 200, "body": "here"}]})");
        HttpRequest request = get(url("/files/moved"));
        request.follow_redirects = follow;
        const HttpResult result = fetch(client, request);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        // Without following, the 302 itself and its empty body are returned; with following, the
        // response of /files/here is returned.
        EXPECT_EQ(result->status, follow ? 200 : 302);
        EXPECT_EQ(result->body, follow ? "here" : "");
    }
}

TEST_F(HttpWithDouble, InvalidHeadersAreRefusedBeforeAnythingIsSent) {
    // Values carrying CR LF, a bare LF, a control byte and non-ASCII bytes, then names with a
    // space, an empty name and a colon.
    const std::pair<const char*, const char*> cases[] = {
        {"X-Project-Key", "secret\r\nX-Evil: 1"},
        {"X-Project-Key", "secret\nmore"},
        {"X-Project-Key", "secret\x01"},
        {"X-Project-Key", "s\xC3\xA9\x63ret"},
        {"Bad Name", "value"},
        {"", "value"},
        {"Name:", "value"},
    };
    HttpClient client;
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        HttpRequest request = get(url("/files/x"));
        request.headers.push_back(HttpHeader{name, value});
        const HttpResult result = fetch(client, request);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().kind == Kind::InvalidHeaderName ||
                    result.error().kind == Kind::InvalidHeaderValue);
        // The message must not contain the value's text, so a rejected key never appears in the
        // error.
        EXPECT_EQ(result.error().display().find("secret"), std::string::npos)
            << result.error().display();
    }
    // Nothing reached the double, so rejection happens before any connection is made.
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(HttpWithDouble, ManyConcurrentRequestsOnOneClient) {
    constexpr int COUNT = 200;
    HttpClient client;
    Runtime runtime(2);
    // Sized up front so the references handed to the tasks stay valid while they run.
    std::vector<std::optional<HttpResult>> results(COUNT);
    std::latch done(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        // The coroutine lambda captures nothing and takes everything as parameters, which are
        // stored in the coroutine frame; captures would live in the temporary closure, which is
        // destroyed once spawn returns.
        runtime.spawn([](const HttpClient& c, std::string target, std::optional<HttpResult>& out,
                         std::latch& latch) -> Task<void> {
            HttpRequest request;
            request.url = std::move(target);
            out.emplace(co_await c.send(std::move(request)));
            latch.count_down();
        }(client, url("/echo/" + std::to_string(i)), results[static_cast<std::size_t>(i)], done));
    }
    // Every task has stored its result before the latch opens, so reading results after this point
    // does not race with the tasks.
    done.wait();
    for (int i = 0; i < COUNT; ++i) {
        const std::optional<HttpResult>& r = results[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r->has_value()) << i << ": " << r->error().display();
        // The double names the path it could not route: each answer belongs to its request.
        EXPECT_EQ((*r)->status, 404);
        // The closing quote after the index keeps, for example, /echo/1 from matching the body of
        // /echo/12.
        EXPECT_NE((*r)->body.find("/echo/" + std::to_string(i) + "\""), std::string::npos)
            << (*r)->body;
    }
    EXPECT_EQ(service().requests().size(), static_cast<std::size_t>(COUNT));
}

TEST_F(HttpWithDouble, TimeOutEndsASlowRequest) {
    // One pass sets the time-out on the request, the other on the client; both are 200 ms against
    // a scripted delay of 3.
    for (const bool per_request : {true, false}) {
        SCOPED_TRACE(per_request ? "request time-out" : "client time-out");
        service().fail(R"({"path": "/files/slow", "answers": [{"delay": 3}]})");
        HttpClientOptions options;
        HttpRequest request = get(url("/files/slow"));
        (per_request ? request.timeout : options.timeout) = 200ms;
        // The temporary client lives until the end of the full expression, which covers the whole
        // blocking fetch.
        const HttpResult result = fetch(HttpClient(options), request);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, Kind::Timeout);
        EXPECT_NE(result.error().display().find("timed out"), std::string::npos)
            << result.error().display();
    }
}

TEST_F(HttpWithDouble, CancellingTheAwaitingTaskAbortsItsTransfer) {
    // A delay of 20 keeps the transfer open long enough to be cancelled while it is in flight.
    service().fail(R"({"path": "/files/slow", "answers": [{"delay": 20}]})");
    HttpClient client;
    Runtime runtime(2);
    std::promise<HttpResult> outcome;
    TaskHandle handle = runtime.spawn_cancellable(
        [](const HttpClient& c, std::string target, std::promise<HttpResult>& out) -> Task<void> {
            HttpRequest request;
            request.url = std::move(target);
            // The promise is fulfilled only if send returns after the cancel, so the outcome shows
            // that send ended with an error rather than that the task was dropped.
            out.set_value(co_await c.send(std::move(request)));
        }(client, url("/files/slow"), outcome));
    // Cancel once the request is known to be in flight.
    for (int i = 0; i < 3000 && service().requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service().requests().size(), 1u);
    handle.cancel();
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
    const HttpResult result = future.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Cancelled);
    EXPECT_EQ(result.error().display(), "request cancelled");
}

TEST_F(HttpWithDouble, BrokenAnswersEndInAnErrorNotACrash) {
    struct Case {
        const char* name;
        const char* answer;
        bool has_head;
    };
    // has_head tells whether a status line and headers arrive; when they do, the failure shows up
    // only when the body is read.
    const Case cases[] = {
        {"connection dropped", R"({"drop": true})", false},
        {"body cut short", R"({"status": 200, "body": "0123456789", "truncate": true})", true},
        {"error body cut short", R"({"status": 500, "body": "0123456789", "truncate": true})",
         true},
    };
    HttpClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().fail(R"({"path": "/files/broken", "answers": [)" + std::string(c.answer) + "]}");
        const HttpResult result = fetch(client, get(url("/files/broken")));
        ASSERT_EQ(result.has_value(), c.has_head);
        if (!c.has_head) {
            EXPECT_FALSE(result.error().display().empty());
            continue;
        }
        ASSERT_FALSE(result->bytes().has_value());
        EXPECT_TRUE(result->bytes().error().in_body);
        EXPECT_EQ(result->bytes().error().kind, Kind::Receive);
        // rfind starting at position 0 can only match at the start, so this checks for the prefix.
        EXPECT_EQ(result->bytes().error().display().rfind("error reading response body: ", 0), 0u)
            << result->bytes().error().display();
        EXPECT_FALSE(result->text().has_value());
    }
    // The client is still fine afterwards.
    const HttpResult after = fetch(client, get(url("/files/none")));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, 404);
}

// Time-outs short enough for tests; the defaults are 30 s and 120 s.
HttpClientOptions impatient() {
    HttpClientOptions options;
    // One second for connecting and one second without progress, so each silent case ends quickly.
    options.connect_timeout = 1000ms;
    options.stall_timeout = 1s;
    return options;
}

TEST_F(HttpWithDouble, DeadOrStalledServersEndTheTransfer) {
    struct Case {
        const char* name;
        std::string answer;
        bool has_head;
    };
    // A server that never answers, used as a redirect target over both http and https.
    const SilentServer silent;
    const Case cases[] = {
        {"no answer", R"({"hang": true})", false},
        {"body stalls", R"({"status": 200, "body": "0123456789", "hang": true})", true},
        {"redirect to https on a host that never answers",
         R"({"status": 302, "headers": {"Location": ")" + silent.origin("https") + R"(/x"}})",
         false},
        {"redirect to a host that never answers",
         R"({"status": 302, "headers": {"Location": ")" + silent.origin() + R"(/x"}})", false},
    };
    const HttpClient client(impatient());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().fail(R"({"path": "/files/dead", "answers": [)" + c.answer + "]}");
        HttpRequest request = get(url("/files/dead"));
        request.follow_redirects = true;
        const HttpResult result = fetch(client, std::move(request));
        ASSERT_EQ(result.has_value(), c.has_head);
        // Once a head has arrived, the time-out is in body_error; otherwise it is the error of the
        // whole result.
        const HttpError error = c.has_head ? *result->body_error : result.error();
        EXPECT_EQ(error.kind, Kind::Timeout) << error.display();
    }
}

TEST_F(HttpWithDouble, ProgressingTransfersOutliveTheStallTimeOut) {
    // A pause shorter than the stall limit ends nothing.
    service().fail(R"({"path": "/files/slow", "answers": [{"delay": 0.5}]})");
    const HttpResult result = fetch(HttpClient(impatient()), get(url("/files/slow")));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Any status here shows that a complete response arrived instead of a time-out.
    EXPECT_EQ(result->status, 404);
}

TEST_F(HttpWithDouble, BodiesOverTheLimitEndTheTransfer) {
    struct Case {
        const char* name;
        const char* answer;
        std::uint64_t limit;
        const char* error;  // nullptr: the body arrives whole
    };
    // 1 << 20 is 1048576 bytes, shown as 1 MiB; a limit of 9 is shown in bytes. The
    // declared-length case is refused even though its content length is far beyond the limit.
    const Case cases[] = {
        {"declared length over the limit", R"({"endless": true, "contentLength": 1099511627776})",
         1 << 20, "error reading response body: response body larger than the limit of 1 MiB"},
        {"endless body without a length", R"({"endless": true})", 1 << 20,
         "error reading response body: response body larger than the limit of 1 MiB"},
        {"body one byte too long", R"({"status": 200, "body": "0123456789"})", 9,
         "error reading response body: response body larger than the limit of 9 bytes"},
        {"body at the limit", R"({"status": 200, "body": "0123456789"})", 10, nullptr},
    };
    const HttpClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().fail(R"({"path": "/files/big", "answers": [)" + std::string(c.answer) + "]}");
        HttpRequest request = get(url("/files/big"));
        request.max_body_size = c.limit;
        const HttpResult result = fetch(client, std::move(request));
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->status, 200);
        if (c.error == nullptr) {
            // Exactly ten bytes with a limit of 10 is not an error; the limit is inclusive.
            EXPECT_EQ(result->body, "0123456789");
            continue;
        }
        ASSERT_TRUE(result->body_error.has_value());
        EXPECT_EQ(result->body_error->kind, Kind::TooLarge);
        EXPECT_EQ(result->body_error->display(), c.error);
        // Whatever part of the body was kept before the transfer ended never exceeds the limit.
        EXPECT_LE(result->body.size(), c.limit);
    }
}

TEST_F(HttpWithDouble, OversizedHeadIsReportedAsSuch) {
    // 10 << 20 is 10485760 bytes in a single header value.
    const std::string big(10 << 20, 'a');
    service().fail(R"({"path": "/files/head", "answers": [{"status": 200, "headers": {"X-Big": ")" +
                   big + R"("}}]})");
    const HttpResult result = fetch(HttpClient(), get(url("/files/head")));
    // An oversized head fails the whole request rather than just the body.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::TooLarge);
    EXPECT_EQ(result.error().display(), "response header too large");
}

TEST(Http, AnswersThatAreNotHttpEndInAnError) {
    // The canned server answers with these raw bytes. The last case ends without the blank line
    // that closes the head.
    const std::pair<const char*, std::string> cases[] = {
        {"nothing", ""},
        {"garbage", "garbage\r\n\r\n"},
        {"bad status line", "HTTP/1.1 abc\r\n\r\n"},
        {"binary noise", std::string("\x16\x03\x01\x00\xff\x00\x00", 7)},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
    };
    HttpClient client;
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        CannedServer server(answer);
        const HttpResult result = fetch(client, get(server.url()));
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().display().empty());
    }
}

TEST(Http, ConnectionRefusedIsAnError) {
    HttpClient client;
    // Nothing listens on loopback port 1, so the connect fails and the error is of kind Connect.
    const HttpResult result = fetch(client, get("http://127.0.0.1:1/"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Connect);
    EXPECT_FALSE(result.error().display().empty());
}

TEST(Http, OnlyHttpAndHttpsUrlsAreFetched) {
    HttpClient client;
    // file, ftp and a string that is not a URL all fail with InvalidUrl; none of them is fetched.
    for (const char* target : {"file:///etc/hostname", "ftp://127.0.0.1/", "not a url"}) {
        const HttpResult result = fetch(client, get(target));
        ASSERT_FALSE(result.has_value()) << target;
        EXPECT_EQ(result.error().kind, Kind::InvalidUrl) << target;
    }
}

TEST(Https, CertificatesAreVerified) {
    // A self-signed certificate serves as both the double's TLS identity and the CA that the
    // client is told to trust.
    testing::SelfSignedCertificate tls;
    ServiceDouble::Options options;
    options.tls_cert = tls.cert();
    options.tls_key = tls.key();
    ServiceDouble service(options);
    std::string path = ":";  // built in steps: g++ 12 misreads `":" + std::string` (-Wrestrict)
    path += std::to_string(service.port());
    path += "/files/none";

    struct Case {
        const char* name;
        std::string url;
        bool trust_certificate;
        const char* error_part;  // nullptr: a response arrives
    };
    // The first case does not trust the issuer; the last one trusts it but connects under a host
    // name the case says is not in the certificate, so only the middle case gets a response.
    const Case cases[] = {
        {"unknown issuer", "https://127.0.0.1" + path, false, "certificate"},
        {"trusted", "https://127.0.0.1" + path, true, nullptr},
        {"host name not in the certificate", "https://localhost" + path, true, "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClientOptions client_options;
        // Without ca_file_for_tests, the client has no reason to trust the self-signed issuer.
        if (c.trust_certificate) client_options.ca_file_for_tests = tls.cert();
        const HttpResult result = fetch(HttpClient(client_options), get(c.url));
        if (c.error_part == nullptr) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(result->status, 404);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, Kind::Tls);
            // Each error text must name the part that failed: the certificate, or the host name it
            // was checked against.
            EXPECT_NE(result.error().display().find(c.error_part), std::string::npos)
                << result.error().display();
        }
    }
}

}  // namespace
}  // namespace vorn::net
