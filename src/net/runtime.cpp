#include "net/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vorn::net {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// How long the destructor lets cancelled tasks wind down, and then how long it waits for the
// threads once the context is stopped, before it abandons them instead of hanging.
constexpr auto DRAIN_GRACE = std::chrono::seconds(5);
constexpr auto STOP_GRACE = std::chrono::seconds(2);

[[noreturn]] void fail_fast(const char* message) {
    std::fprintf(stderr, "vorn runtime: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

// The runtime whose worker thread this is, if any.
thread_local const detail::RuntimeCore* current_core = nullptr;

}  // namespace

namespace detail {

struct TaskState : std::enable_shared_from_this<TaskState> {
    TaskState(std::uint64_t id, Strand strand) : id(id), pid(::getpid()), strand(strand) {}

    void cancel() {
        // The strand belongs to the parent's threads: a child must not post to it.
        if (::getpid() != pid) return;
        std::lock_guard lock(mutex);
        if (finished.load() || !strand) return;
        asio::post(*strand, [self = shared_from_this()] {
            // On the task's strand, so that this cannot overlap the task's own steps.
            if (!self->finished.load()) self->signal.emit(asio::cancellation_type::all);
        });
    }

    const std::uint64_t id;
    const pid_t pid;
    std::atomic<bool> finished{false};
    asio::cancellation_signal signal;
    std::mutex mutex;
    std::condition_variable ended;
    // Released when the task ends, so that no handle keeps a strand past its io_context.
    std::optional<Strand> strand;
};

struct RuntimeCore {
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
    const pid_t pid = ::getpid();

    std::mutex mutex;
    std::condition_variable threads_ended;
    std::size_t running = 0;
    bool closing = false;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<TaskState>> tasks;

    void work() {
        current_core = this;
        for (;;) {
            try {
                context.run();
                break;
            } catch (...) {
                // Task completions never throw; anything else is dropped so the thread lives on.
            }
        }
        current_core = nullptr;
        std::lock_guard lock(mutex);
        --running;
        threads_ended.notify_all();
    }

    // Marks the end of a task. Runs on the task's strand, from inside the task's last step.
    void finish(TaskState& state) {
        std::optional<Strand> strand;
        {
            std::lock_guard lock(state.mutex);
            state.finished.store(true);
            strand.swap(state.strand);
            state.ended.notify_all();
        }
        // The spawn leaves a handler in the cancellation slot that holds the strand. It goes in a
        // later step, once the task's frames are gone, and while the io_context still exists.
        asio::post(*strand, [done = state.shared_from_this()] { done->signal.slot().clear(); });
        std::lock_guard lock(mutex);
        tasks.erase(state.id);
    }

    bool wait_threads(std::chrono::steady_clock::duration grace) {
        std::unique_lock lock(mutex);
        return threads_ended.wait_for(lock, grace, [this] { return running == 0; });
    }
};

}  // namespace detail

// ----- free helpers -----

Task<bool> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

Task<bool> sleep_for(std::chrono::steady_clock::duration duration) {
    return sleep_until(std::chrono::steady_clock::now() + duration);
}

// ----- CancellationToken -----

namespace detail {

struct TokenState {
    std::mutex mutex;
    bool cancelled = false;
    // Timers of the sleeps that wait on the token; each is cancelled on its own strand.
    std::vector<std::weak_ptr<asio::steady_timer>> sleepers;
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    for (const auto& weak : state_->sleepers) {
        if (auto timer = weak.lock()) {
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        }
    }
    state_->sleepers.clear();
}

bool CancellationToken::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

Task<bool> sleep_until(std::chrono::steady_clock::time_point deadline, CancellationToken token) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
    detail::TokenState& state = *token.state_;
    {
        std::lock_guard lock(state.mutex);
        if (!state.cancelled) state.sleepers.push_back(timer);
    }
    if (token.cancelled()) co_return false;
    auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard lock(state.mutex);
        std::erase_if(state.sleepers, [](const auto& weak) { return weak.expired(); });
    }
    co_return !error && !token.cancelled();
}

Task<bool> sleep_for(std::chrono::steady_clock::duration duration, CancellationToken token) {
    return sleep_until(std::chrono::steady_clock::now() + duration, std::move(token));
}

Timers::Timers()
    : sleep_until([](std::chrono::steady_clock::time_point deadline, CancellationToken token) {
          return net::sleep_until(deadline, std::move(token));
      }),
      now([] { return std::chrono::steady_clock::now(); }) {}

Task<void> both(Task<void> first, Task<void> second) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(first) && std::move(second));
}

namespace {

// Runs `task`, then ends the waits on `done`, also when the task ends by an exception.
Task<void> then_cancel(Task<void> task, CancellationToken done) {
    struct CancelOnExit {
        CancellationToken token;
        ~CancelOnExit() { token.cancel(); }
    };
    const CancelOnExit guard{std::move(done)};
    co_await std::move(task);
}

}  // namespace

Task<bool> run_until(Task<void> task, std::chrono::steady_clock::time_point deadline,
                     Timers timers) {
    using namespace asio::experimental::awaitable_operators;
    // The task's end ends the timer's wait too, whatever kind of wait the timers make.
    const CancellationToken done;
    Task<void> work = then_cancel(std::move(task), done);
    Task<bool> timer = timers.sleep_until(deadline, done);
    const std::variant<std::monostate, bool> first = co_await (std::move(work) || std::move(timer));
    // A timer ended early was ended by the task's end, or by the caller's cancellation.
    co_return first.index() == 0 || !std::get<1>(first);
}

// ----- TaskHandle -----

TaskHandle::TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

TaskHandle::~TaskHandle() { cancel(); }

void TaskHandle::cancel() {
    if (state_) state_->cancel();
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

bool TaskHandle::wait_for(std::chrono::steady_clock::duration limit) const {
    // In a forked child the task's threads are gone: it will never end here.
    if (!state_ || state_->pid != ::getpid()) return finished();
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, limit, [this] { return state_->finished.load(); });
}

void TaskHandle::detach() { state_.reset(); }

// ----- Runtime -----

Runtime::Runtime(std::size_t threads) : core_(std::make_unique<detail::RuntimeCore>()) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    core_->guard.emplace(core_->context.get_executor());
    core_->running = threads;
    core_->threads.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            core_->threads.emplace_back([core = core_.get()] { core->work(); });
        }
    } catch (...) {
        // Joinable threads must not be destroyed: stop the ones that started, then report.
        core_->guard.reset();
        core_->context.stop();
        for (std::thread& t : core_->threads) t.join();
        throw;
    }
}

Runtime::~Runtime() {
    detail::RuntimeCore& core = *core_;
    if (forked()) {
        // The threads are the parent's and the context's locks may be held by them: touch
        // nothing, wait on nothing.
        (void)core_.release();
        return;
    }
    std::vector<std::shared_ptr<detail::TaskState>> live;
    {
        std::lock_guard lock(core.mutex);
        core.closing = true;
        for (auto& [id, weak] : core.tasks) {
            if (auto state = weak.lock()) live.push_back(std::move(state));
        }
    }
    for (auto& state : live) state->cancel();
    live.clear();
    // Without the guard, the threads leave run() once every task and operation has ended.
    core.guard.reset();

    if (in_worker_thread()) {
        // Destroyed by one of its own tasks: the threads cannot be joined from here.
        core.context.stop();
        for (std::thread& t : core.threads) t.detach();
        (void)core_.release();
        return;
    }
    if (core.wait_threads(DRAIN_GRACE)) {
        for (std::thread& t : core.threads) t.join();
        core_.reset();
        return;
    }
    // Some task ignores cancellation. Operations still pending elsewhere (an HTTP transfer, say)
    // may refer to the context, so it is kept alive rather than destroyed under them.
    core.context.stop();
    if (core.wait_threads(STOP_GRACE)) {
        for (std::thread& t : core.threads) t.join();
    } else {
        for (std::thread& t : core.threads) t.detach();
    }
    (void)core_.release();
}

bool Runtime::forked() const { return ::getpid() != core_->pid; }

bool Runtime::in_worker_thread() const { return current_core == core_.get(); }

asio::any_io_executor Runtime::executor() const { return core_->context.get_executor(); }

std::shared_ptr<detail::TaskState> Runtime::start(Task<void> task,
                                                  std::function<void(std::exception_ptr)> on_end) {
    detail::RuntimeCore& core = *core_;
    if (forked()) return nullptr;
    std::lock_guard lock(core.mutex);
    if (core.closing) return nullptr;
    auto state =
        std::make_shared<detail::TaskState>(core.next_id++, asio::make_strand(core.context));
    core.tasks.emplace(state->id, state);
    // Spawned under the lock: a shutdown that starts now finds the cancellation slot in place.
    Strand strand = *state->strand;
    asio::co_spawn(
        strand, std::move(task),
        asio::bind_cancellation_slot(
            state->signal.slot(),
            asio::bind_executor(strand, [state, core = &core,
                                         on_end = std::move(on_end)](std::exception_ptr error) {
                core->finish(*state);
                if (on_end) on_end(error);
            })));
    return state;
}

void Runtime::spawn(Task<void> task) { (void)start(std::move(task), nullptr); }

TaskHandle Runtime::spawn_cancellable(Task<void> task) {
    return TaskHandle(start(std::move(task), nullptr));
}

void Runtime::run_blocking(Task<void> task) {
    (void)run_blocking(std::move(task), std::chrono::milliseconds::zero(), nullptr);
}

bool Runtime::run_blocking(Task<void> task, std::chrono::milliseconds every,
                           const std::function<bool()>& keep_waiting) {
    if (forked()) fail_fast("block_on called in a forked child; the runtime's threads are gone");
    if (in_worker_thread()) fail_fast("block_on called from one of the runtime's own threads");
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr error;
    auto state = start(std::move(task), [&](std::exception_ptr e) {
        std::lock_guard lock(mutex);
        error = e;
        done = true;
        // Notified under the lock: the waiter may destroy the condition variable right after.
        ended.notify_one();
    });
    if (!state) fail_fast("block_on called on a runtime that is shutting down");
    std::unique_lock lock(mutex);
    bool stopped = false;
    if (keep_waiting) {
        while (!ended.wait_for(lock, every, [&] { return done; })) {
            lock.unlock();
            stopped = !keep_waiting();
            if (stopped) state->cancel();
            lock.lock();
            if (stopped) break;
        }
    }
    state.reset();
    ended.wait(lock, [&] { return done; });
    if (stopped) return false;
    if (error) std::rethrow_exception(error);
    return true;
}

}  // namespace vorn::net
