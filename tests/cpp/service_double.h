// Runs the local service double (tests/service/server.py) as a child process for the tests that
// talk HTTP, and speaks its control API with plain blocking requests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::testing {

/// One request as the double recorded it.
struct RecordedRequest {
    std::string method;
    std::string path;
    /// Header names and values in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    /// The body bytes.
    std::string body;

    /// The value of a header (names compare without case), or nullptr.
    const std::string* header(std::string_view name) const;
};

/// A running double; stopped (its stdin closed, then killed if need be) on destruction.
class ServiceDouble {
  public:
    struct Options {
        std::string project_id = "test-project";
        std::string project_key = "test-key";
        /// Serve HTTPS with this certificate and key (PEM files).
        std::string tls_cert;
        std::string tls_key;
    };

    explicit ServiceDouble(Options options);
    ServiceDouble() : ServiceDouble(Options{}) {}
    ~ServiceDouble();
    ServiceDouble(const ServiceDouble&) = delete;
    ServiceDouble& operator=(const ServiceDouble&) = delete;

    int port() const { return port_; }
    /// "http://127.0.0.1:{port}" (https with a certificate).
    std::string origin() const;
    /// The management endpoint.
    std::string manage_url() const { return origin() + "/v1/manage"; }

    /// Forgets indexes, scripted answers and recorded requests.
    void reset();
    /// Scripts answers: the JSON body of POST /_control/fail.
    void fail(std::string_view rule_json);
    /// Creates or replaces a ready index: the JSON body of POST /_control/index.
    void put_index(std::string_view index_json);
    /// Every request recorded since the last reset, in arrival order.
    std::vector<RecordedRequest> requests();

  private:
    std::string control(const char* method, std::string_view path, std::string_view body);

    Options options_;
    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int port_ = 0;
};

/// A server on 127.0.0.1 that answers every connection with the same bytes, whatever it was
/// sent, then hangs up: for answers no HTTP server would give.
class CannedServer {
  public:
    explicit CannedServer(std::string answer);
    ~CannedServer();
    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;

    std::string url() const;

  private:
    void serve();

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

/// A server on 127.0.0.1 that accepts every connection and then neither reads nor answers: an
/// endpoint that never responds. It keeps the connections open until its destruction.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    /// "{scheme}://127.0.0.1:{port}".
    std::string origin(std::string_view scheme = "http") const;
    /// A management endpoint URL on it.
    std::string url() const;
    /// The connections accepted so far.
    std::size_t connections() const;

  private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
    std::thread thread_;
};

/// A self-signed certificate for 127.0.0.1 and its key, made by the openssl tool in a fresh
/// directory that is removed again on destruction.
class SelfSignedCertificate {
  public:
    SelfSignedCertificate();
    ~SelfSignedCertificate();
    SelfSignedCertificate(const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

    std::string cert() const { return dir_ + "/cert.pem"; }
    std::string key() const { return dir_ + "/key.pem"; }

  private:
    std::string dir_;
};

/// A double shared by every test of the process, started on first use and reset by the caller.
ServiceDouble& shared_double();

/// Waits until `ready` holds, for a few seconds at most, for what happens in the background;
/// its last value.
bool eventually(const std::function<bool()>& ready);

/// The project key of shared_double(): distinctive, so a test can see that it leaks nowhere.
inline constexpr std::string_view SHARED_PROJECT_KEY = "key-7f3a-never-shown";

/// The display text of a failed result, or "<success>"; its display and debug forms are checked
/// not to show SHARED_PROJECT_KEY.
template <class Outcome>
std::string error_text(const Outcome& result) {
    if (result.has_value()) return "<success>";
    const std::string text = result.error().display();
    EXPECT_EQ(text.find(SHARED_PROJECT_KEY), std::string::npos) << text;
    EXPECT_EQ(result.error().debug().find(SHARED_PROJECT_KEY), std::string::npos);
    return text;
}

}  // namespace vorn::testing
