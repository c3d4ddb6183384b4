// The transfer engine: one thread per client drives a libcurl multi handle. Tasks hand their
// transfers over through a queue and a wake-up; finished transfers are posted back to the
// executor of the task that awaits them.
#include "net/http.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/http_internal.h"

namespace vorn::net {

namespace asio = boost::asio;

namespace {

struct CurlEasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlMultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;

struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

// The longest the transfer thread sleeps when nothing happens; wake-ups and libcurl's own timers
// end a wait earlier.
constexpr int IDLE_POLL_MS = 10'000;
// Bodies announced as larger than this grow as they arrive instead of being reserved up front.
constexpr curl_off_t MAX_RESERVE = 64 << 20;
constexpr long RECEIVE_BUFFER = 256 << 10;

// The system's bundle of trusted certificates. libcurl looks where the distribution that built it
// keeps the bundle; a wheel carries Debian's libcurl to systems that keep theirs elsewhere. Empty
// when none of the usual places has one: libcurl's own default then applies.
const char* system_ca_file() {
    static const char* const found = [] {
        for (const char* path : {
                 "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch
                 "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
                 "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL's source of it
                 "/etc/ssl/ca-bundle.pem",                             // openSUSE
             }) {
            if (::access(path, R_OK) == 0) return path;
        }
        return "";
    }();
    return found;
}
constexpr long MAX_REDIRECTS = 10;
// CURLE_TOO_LARGE of libcurl 8.6 and later, which older headers do not name: what newer versions
// report for an oversized response head, where older ones report CURLE_OUT_OF_MEMORY.
constexpr int CURL_CODE_TOO_LARGE = 100;

// "4 GiB" or "64 MiB" for whole gibi- or mebibytes, else the count of bytes.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t MIB = 1 << 20;
    constexpr std::uint64_t GIB = MIB << 10;
    if (bytes >= GIB && bytes % GIB == 0) return std::to_string(bytes / GIB) + " GiB";
    if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool valid_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
}

// Visible ASCII, space and tab: nothing that could end the header line or smuggle another.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7F);
    });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (a != prefix[i]) return false;
    }
    return true;
}

std::string_view trim_line(std::string_view s) {
    const std::size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const std::size_t end = s.find_last_not_of(" \t\r\n");
    return end < begin ? std::string_view() : s.substr(begin, end - begin + 1);
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Hands the outcome of a transfer to the task that awaits it.
class Completion {
  public:
    virtual ~Completion() = default;
    virtual void complete(HttpResult result) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
  public:
    explicit HandlerCompletion(Handler handler)
        : handler_(std::move(handler)),
          // Counted as outstanding work, so that the runtime waits for the transfer to end.
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)) {}

    void complete(HttpResult result) override {
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, [handler = std::move(handler_), result = std::move(result)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(result));
        });
    }

  private:
    Handler handler_;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        work_;
};

// One request in flight: the easy handle, what it sends, what has come back.
struct Transfer {
    std::uint64_t id = 0;
    HttpRequest request;
    CurlEasy easy;
    CurlSlist headers;
    std::size_t sent = 0;
    HttpResponse response;
    long head_status = 0;
    /// A status line arrived: a failure from here on is one of reading the response.
    bool head_started = false;
    bool head_done = false;
    /// The body passed request.max_body_size: the callbacks refused it.
    bool body_too_large = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<Completion> completion;

    void finish(HttpResult result) {
        completion->complete(std::move(result));
        completion.reset();
    }

    HttpResult outcome(CURLcode code) {
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
            response.status = static_cast<int>(status);
            return std::move(response);
        }
        HttpError error = curl_failure(code, error_buffer);
        if (body_too_large) {
            error = HttpError{HttpError::Kind::TooLarge, "response body larger than the limit of " +
                                                             size_text(*request.max_body_size)};
        } else if (!head_done && head_started &&
                   (code == CURLE_OUT_OF_MEMORY || static_cast<int>(code) == CURL_CODE_TOO_LARGE)) {
            // libcurl refuses a head line or head beyond its own bounds this way.
            error = HttpError{HttpError::Kind::TooLarge, "response header too large"};
        }
        if (!head_done) return Unexpected{std::move(error)};
        response.status = static_cast<int>(head_status);
        error.in_body = true;
        response.body_error = std::move(error);
        return std::move(response);
    }

    // ----- libcurl callbacks -----

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        if (t.request.max_body_size &&
            size * count > *t.request.max_body_size - t.response.body.size()) {
            t.body_too_large = true;
            return 0;  // fails the transfer with a write error
        }
        try {
            t.response.body.append(data, size * count);
        } catch (const std::bad_alloc&) {
            return 0;  // fails the transfer with a write error
        }
        return size * count;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new response begins (after an interim 1xx or a followed redirect).
            t.head_started = true;
            t.head_done = false;
            t.response.content_type.clear();
            t.response.body.clear();
        } else if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200 && !(t.request.follow_redirects && is_followed_redirect(status))) {
                t.head_status = status;
                t.head_done = true;
                curl_off_t length = -1;
                curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                if (length > 0 && t.request.max_body_size &&
                    static_cast<std::uint64_t>(length) > *t.request.max_body_size) {
                    t.body_too_large = true;
                    return 0;  // refused before a byte of the body arrives
                }
                try {
                    if (length > 0) t.response.body.reserve(std::min(length, MAX_RESERVE));
                } catch (const std::bad_alloc&) {
                }
            }
        } else if (!t.head_done && starts_with_ignoring_case(line, "content-type:")) {
            t.response.content_type = std::string(trim_line(line.substr(13)));
        }
        return size * count;
    }

    static std::size_t on_upload(char* out, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t n = std::min(size * count, t.request.body.size() - t.sent);
        std::memcpy(out, t.request.body.data() + t.sent, n);
        t.sent += n;
        return n;
    }

    static int on_seek(void* self, curl_off_t offset, int origin) {
        auto& t = *static_cast<Transfer*>(self);
        if (origin != SEEK_SET || offset < 0 ||
            static_cast<std::size_t>(offset) > t.request.body.size()) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        t.sent = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// Sets up the easy handle of a transfer; an error means the request is not sent at all.
Result<void, HttpError> prepare(Transfer& t, const HttpClientOptions& options) {
    for (const HttpHeader& header : t.request.headers) {
        // The value is never quoted: it may be a credential.
        if (!valid_header_name(header.name)) {
            return Unexpected{HttpError{HttpError::Kind::InvalidHeaderName, header.name}};
        }
        if (!valid_header_value(header.value)) {
            return Unexpected{HttpError{HttpError::Kind::InvalidHeaderValue, header.name}};
        }
    }
    t.easy.reset(curl_easy_init());
    if (!t.easy) return Unexpected{HttpError{HttpError::Kind::Local, "cannot create a transfer"}};
    CURL* easy = t.easy.get();

    curl_slist* list = nullptr;
    const auto append = [&list](const std::string& line) {
        curl_slist* longer = curl_slist_append(list, line.c_str());
        if (longer != nullptr) list = longer;
        return longer != nullptr;
    };
    bool listed = true;
    for (const HttpHeader& header : t.request.headers) {
        // libcurl drops "Name:" with nothing after it; "Name;" sends the header with no value.
        listed = listed && append(header.value.empty() ? header.name + ";"
                                                       : header.name + ": " + header.value);
    }
    // No "Expect: 100-continue" round trip before a body: it costs a wait on every upload.
    if (t.request.method != HttpMethod::Get) listed = listed && append("Expect:");
    t.headers.reset(list);
    if (!listed) return Unexpected{HttpError{HttpError::Kind::Local, "out of memory"}};

    CURLcode code = CURLE_OK;
    const auto set = [&code, easy](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, t.request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, t.error_buffer);
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_HTTPHEADER, t.headers.get());
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    // Every connection, redirects' included, must be set up in time, and a transfer that stalls
    // in any phase ends, while one that moves at least a byte a second never does.
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::clamp<std::int64_t>(options.connect_timeout.count(), 1, LONG_MAX)));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::clamp<std::int64_t>(options.stall_timeout.count(), 1, LONG_MAX)));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file_for_tests.empty()) {
        set(CURLOPT_CAINFO, options.ca_file_for_tests.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else if (*system_ca_file() != '\0') {
        set(CURLOPT_CAINFO, system_ca_file());
    }
    switch (t.request.method) {
        case HttpMethod::Get:
            set(CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::Post:
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
            set(CURLOPT_POSTFIELDS, t.request.body.data());
            break;
        case HttpMethod::Put:
            set(CURLOPT_UPLOAD, 1L);
            set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
            set(CURLOPT_READFUNCTION, &Transfer::on_upload);
            set(CURLOPT_READDATA, static_cast<void*>(&t));
            set(CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
            set(CURLOPT_SEEKDATA, static_cast<void*>(&t));
            break;
    }
    if (t.request.follow_redirects) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    const auto timeout = t.request.timeout ? t.request.timeout : options.timeout;
    if (timeout) {
        // libcurl reads 0 as "no limit".
        const long ms = static_cast<long>(std::clamp<std::int64_t>(timeout->count(), 1, LONG_MAX));
        set(CURLOPT_TIMEOUT_MS, ms);
    }
    if (code != CURLE_OK) return Unexpected{curl_failure(code, nullptr)};
    return {};
}

}  // namespace

namespace detail {

class HttpEngine {
  public:
    explicit HttpEngine(HttpClientOptions options) : options_(std::move(options)) {}

    ~HttpEngine() {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) return;
            stopping_ = true;
        }
        curl_multi_wakeup(multi_.get());
        // Never the transfer thread itself: it holds no reference to the engine.
        thread_.join();
    }

    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    const HttpClientOptions& options() const { return options_; }

    std::uint64_t next_id() { return next_id_.fetch_add(1) + 1; }

    /// True in a child forked after the transfer thread started: the thread is not there.
    bool forked() const {
        std::lock_guard lock(mutex_);
        return thread_.joinable() && ::getpid() != pid_;
    }

    /// Queues a prepared transfer; starts the transfer thread on first use.
    void submit(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) {
                init_curl_once();
                multi_.reset(curl_multi_init());
                if (!multi_) {
                    transfer->finish(Unexpected{
                        HttpError{HttpError::Kind::Local, "cannot create the transfer engine"}});
                    return;
                }
                pid_ = ::getpid();
                thread_ = std::thread([this] { run(); });
            }
            incoming_.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi_.get());
    }

    /// Aborts the transfer `id` if it is still running; it ends with an error.
    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) return;
            cancelled_.push_back(id);
        }
        curl_multi_wakeup(multi_.get());
    }

  private:
    void run() {
        // A peer that hangs up can raise SIGPIPE on a write; blocked here, the write just fails.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        CURLM* multi = multi_.get();
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> incoming;
            std::vector<std::uint64_t> cancelled;
            bool stopping = false;
            {
                std::lock_guard lock(mutex_);
                incoming.swap(incoming_);
                cancelled.swap(cancelled_);
                stopping = stopping_;
            }
            for (auto& transfer : incoming) {
                const CURLMcode added = curl_multi_add_handle(multi, transfer->easy.get());
                if (added != CURLM_OK) {
                    transfer->finish(
                        Unexpected{HttpError{HttpError::Kind::Local, curl_multi_strerror(added)}});
                    continue;
                }
                const std::uint64_t id = transfer->id;
                active_.emplace(id, std::move(transfer));
            }
            for (const std::uint64_t id : cancelled) {
                auto found = active_.find(id);
                if (found == active_.end()) continue;  // already finished
                curl_multi_remove_handle(multi, found->second->easy.get());
                found->second->finish(Unexpected{HttpError{HttpError::Kind::Cancelled}});
                active_.erase(found);
            }
            if (stopping) break;

            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                const CURLcode result = message->data.result;
                Transfer* transfer = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
                curl_multi_remove_handle(multi, easy);  // `message` is invalid from here
                auto node = active_.extract(transfer->id);
                node.mapped()->finish(node.mapped()->outcome(result));
            }
            curl_multi_poll(multi, nullptr, 0, IDLE_POLL_MS, nullptr);
        }

        for (auto& [id, transfer] : active_) {
            curl_multi_remove_handle(multi, transfer->easy.get());
            transfer->finish(Unexpected{HttpError{HttpError::Kind::ClientClosed}});
        }
        active_.clear();
        std::lock_guard lock(mutex_);
        for (auto& transfer : incoming_) {
            transfer->finish(Unexpected{HttpError{HttpError::Kind::ClientClosed}});
        }
        incoming_.clear();
    }

    const HttpClientOptions options_;
    std::atomic<std::uint64_t> next_id_{0};

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::uint64_t> cancelled_;
    bool stopping_ = false;
    pid_t pid_ = 0;
    CurlMulti multi_;
    std::thread thread_;

    // Owned by the transfer thread.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
};

}  // namespace detail

namespace {

// Starts a transfer for the awaiting task; its cancellation aborts the transfer.
struct Initiate {
    std::shared_ptr<detail::HttpEngine> engine;

    template <class Handler>
    void operator()(Handler&& handler, HttpRequest request) const {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto transfer = std::make_unique<Transfer>();
        transfer->id = engine->next_id();
        transfer->request = std::move(request);
        transfer->completion = std::make_unique<HandlerCompletion<std::decay_t<Handler>>>(
            std::forward<Handler>(handler));
        if (engine->forked()) {
            transfer->finish(Unexpected{HttpError{HttpError::Kind::ForkedChild}});
            return;
        }
        if (Result<void, HttpError> ready = prepare(*transfer, engine->options()); !ready) {
            transfer->finish(Unexpected{std::move(ready).error()});
            return;
        }
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<detail::HttpEngine>(engine),
                         id = transfer->id](asio::cancellation_type type) {
                if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                             asio::cancellation_type::total)) == asio::cancellation_type::none) {
                    return;
                }
                if (auto engine = weak.lock()) engine->cancel(id);
            });
        }
        engine->submit(std::move(transfer));
    }
};

// The engine is left alone in a forked child: its thread and connections are the parent's.
std::shared_ptr<detail::HttpEngine> make_engine(HttpClientOptions options) {
    return std::shared_ptr<detail::HttpEngine>(new detail::HttpEngine(std::move(options)),
                                               [](detail::HttpEngine* engine) {
                                                   if (!engine->forked()) delete engine;
                                               });
}

}  // namespace

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options) : engine_(make_engine(std::move(options))) {}

Task<HttpResult> HttpClient::send(HttpRequest request) const {
    // Held by this frame: the engine outlives every transfer it runs.
    std::shared_ptr<detail::HttpEngine> engine = engine_;
    Initiate initiate{engine};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
        std::move(initiate), asio::use_awaitable, std::move(request));
}

}  // namespace vorn::net
