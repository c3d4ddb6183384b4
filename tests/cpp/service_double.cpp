/*
 * Starts and stops a Python service double as a child process and drives its HTTP control API
 * through libcurl. It also provides two in-process loopback servers and a throwaway self-signed
 * certificate. The ServiceDouble constructor spawns the script with pipes on its stdin and stdout,
 * waits for a "PORT n" line and keeps that port; origin() builds every URL from it, and control()
 * carries reset, fail, put_index and requests to the /_control paths. The destructor closes stdin
 * and kills the child after a grace period. CannedServer and SilentServer each accept on a
 * background thread that ends when their destructor shuts the listener down.
 */
#include "service_double.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

// Passed to posix_spawnp so the child inherits the test process's environment.
extern char** environ;

namespace vorn::testing {
namespace {

// START_LIMIT bounds the wait for the child's first line; STOP_LIMIT bounds the wait for it to
// exit before SIGKILL.
constexpr auto START_LIMIT = std::chrono::seconds(30);
constexpr auto STOP_LIMIT = std::chrono::seconds(5);

// A socket listening on a free port of 127.0.0.1, which it stores in `port`.
int listen_on_loopback(int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value-initialisation leaves sin_port at zero, so bind picks a free port and getsockname
    // reads back which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // sin_port is in network byte order, hence ntohs.
    port = ntohs(address.sin_port);
    return listener;
}

// Feeds six bits per base64 character into an accumulator and emits a byte whenever eight or more
// are held; any other character, including '=' and line breaks, is skipped. Four characters give
// 24 bits and so three bytes; two characters before "==" give 12 bits, one byte, and the four
// left-over bits are dropped.
std::string base64_decode(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '+') v = 62;
        if (c == '/') v = 63;
        if (v < 0) continue;  // padding
        // Old bits are never cleared; the mask below picks the eight just above the `bits` still
        // pending, so anything higher is ignored.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// libcurl write callback: appends size*count bytes to the std::string given as CURLOPT_WRITEDATA
// and reports them all consumed, since returning less makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The first line the child writes, within the start limit.
std::string read_line(int fd) {
    std::string line;
    // The deadline is fixed once, so several partial reads do not extend the total wait.
    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("service double did not start in time");
        pollfd p{fd, POLLIN, 0};
        // A timeout or interrupted poll goes round again, where the remaining time is recomputed
        // and the check above throws once it has run out.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // read returns 0 once the child has exited or closed its stdout; this is seen only because
        // the constructor closed the parent's copy of the write end.
        if (n <= 0) throw std::runtime_error("service double exited before printing its port");
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // Anything after the first newline is dropped; "PORT 41000\nready\n" yields "PORT 41000".
    return line.substr(0, line.find('\n'));
}

}  // namespace

// Compares lengths first, then each character through tolower on unsigned char; the first match in
// arrival order wins, so a repeated header gives its first value. The pointer is valid as long as
// this request.
const std::string* RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return &value;
        }
    }
    return nullptr;
}

ServiceDouble::ServiceDouble(Options options) : options_(std::move(options)) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these pipes out of other children; the dup2 actions give this child
    // fresh descriptors 0 and 1, which do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/service/server.py";
    std::vector<std::string> args = {"python3",           script,          "--project-id",
                                     options_.project_id, "--project-key", options_.project_key};
    if (!options_.tls_cert.empty()) {
        args.insert(args.end(), {"--tls-cert", options_.tls_cert, "--tls-key", options_.tls_key});
    }
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until
    // posix_spawnp has run.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // posix_spawn, not fork: the test process has threads.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's stdin and the read end of its stdout; the
    // child's ends were closed just above so that end-of-file works in both directions.
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    if (spawned != 0) throw std::runtime_error("cannot start python3");
    pid_ = pid;
    // A throwing constructor runs no destructor, so the catch kills and reaps the child and closes
    // both pipes itself before rethrowing.
    try {
        const std::string line = read_line(stdout_fd_);
        // The first line must be "PORT " and a number: "PORT 41000" sets port_ to 41000.
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("unexpected first line: " + line);
        port_ = std::stoi(line.substr(5));
    } catch (...) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(stdin_fd_);
        ::close(stdout_fd_);
        throw;
    }
}

ServiceDouble::~ServiceDouble() {
    ::close(stdin_fd_);  // the double exits when its stdin closes
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + STOP_LIMIT;
        int status = 0;
        // Checks every 20 ms without blocking, about 250 times within STOP_LIMIT, then sends
        // SIGKILL and waits so the child is reaped.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ::close(stdout_fd_);
}

// The scheme follows whether a TLS certificate was given; the host is always 127.0.0.1.
std::string ServiceDouble::origin() const {
    return std::string(options_.tls_cert.empty() ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(port_);
}

std::string ServiceDouble::control(const char* method, std::string_view path,
                                   std::string_view body) {
    // The deleters free both handles on every exit, including the throw below; the header list
    // must outlive curl_easy_perform, which it does as a local.
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
    const std::string url = origin() + std::string(path);
    const std::string payload(body);
    std::string answer;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, method);
    // Keeps libcurl from using signals for timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    // Only POST sends a body; payload is a local copy alive through curl_easy_perform, and the
    // explicit size lets it hold NUL bytes.
    if (std::strcmp(method, "POST") == 0) {
        curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, payload.c_str());
    }
    if (!options_.tls_cert.empty()) {
        // The certificate file itself serves as the CA bundle, so the self-signed certificate is
        // trusted for this request.
        curl_easy_setopt(easy.get(), CURLOPT_CAINFO, options_.tls_cert.c_str());
    }
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(easy.get());
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // A transport error or any status but 200 throws with the path, libcurl's text for the code
    // and whatever body arrived; status stays 0 if no response came.
    if (code != CURLE_OK || status != 200) {
        throw std::runtime_error("control request " + std::string(path) +
                                 " failed: " + curl_easy_strerror(code) + " " + answer);
    }
    return answer;
}

void ServiceDouble::reset() { control("POST", "/_control/reset", "{}"); }

void ServiceDouble::fail(std::string_view rule_json) {
    control("POST", "/_control/fail", rule_json);
}

void ServiceDouble::put_index(std::string_view index_json) {
    control("POST", "/_control/index", index_json);
}

// simdjson's DOM conversions throw simdjson_error when a field is missing or has another type.
// Bodies are base64 text in the JSON and are decoded here, so binary bodies come back byte for
// byte.
std::vector<RecordedRequest> ServiceDouble::requests() {
    const std::string text = control("GET", "/_control/requests", "");
    simdjson::dom::parser parser;
    simdjson::dom::element root = parser.parse(text);
    std::vector<RecordedRequest> out;
    for (simdjson::dom::element item : root.get_array()) {
        RecordedRequest r;
        r.method = std::string(std::string_view(item["method"]));
        r.path = std::string(std::string_view(item["path"]));
        for (simdjson::dom::key_value_pair field : item["headers"].get_object()) {
            r.headers.emplace_back(std::string(field.key),
                                   std::string(std::string_view(field.value)));
        }
        r.body = base64_decode(std::string_view(item["body"]));
        out.push_back(std::move(r));
    }
    return out;
}

CannedServer::CannedServer(std::string answer) : answer_(std::move(answer)) {
    // listener_ and port_ are set before the thread starts, since serve() reads listener_ on that
    // thread.
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept() of serve()
    // Joining before close keeps the descriptor number from being reused while serve() may still
    // hold it.
    thread_.join();
    ::close(listener_);
}

std::string CannedServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/canned";
}

void CannedServer::serve() {
    for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        // Read the request head, so that the client is not cut off while still sending.
        std::string request;
        char buffer[4096];
        // Reads until the blank line ending the head, or until the peer closes or fails; the bytes
        // are never examined and any body stays unread.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(connection);
    }
}

SilentServer::SilentServer() {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept() of serve()
    thread_.join();
    ::close(listener_);
    // Closed only after the join, when connections_ can no longer change; until then every client
    // holds an open connection that never answers.
    for (const int connection : connections_) ::close(connection);
}

std::string SilentServer::origin(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

std::string SilentServer::url() const { return origin() + "/v1/manage"; }

std::size_t SilentServer::connections() const {
    // mutex_ is mutable so this const reader can lock out the serve thread's push_back.
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void SilentServer::serve() {
    for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
    }
}

SelfSignedCertificate::SelfSignedCertificate() {
    // mkdtemp replaces the six X in place, so the pattern must be a writable array; the result
    // points into it and is copied into dir_.
    char pattern[] = "/tmp/vorn-tls-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key() + " -out " + cert() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

SelfSignedCertificate::~SelfSignedCertificate() { std::filesystem::remove_all(dir_); }

bool eventually(const std::function<bool()>& ready) {
    // At most 200 checks 25 ms apart, about five seconds, then one last check whose value is
    // returned.
    for (int i = 0; i < 200 && !ready(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ready();
}

ServiceDouble& shared_double() {
    // A function-local static is built once, thread-safely, on the first call and destroyed at
    // program exit, which stops the child then; only the project key differs from the default
    // options.
    static ServiceDouble instance([] {
        ServiceDouble::Options options;
        options.project_key = std::string(SHARED_PROJECT_KEY);
        return options;
    }());
    return instance;
}

}  // namespace vorn::testing
