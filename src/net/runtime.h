// The asynchronous runtime: coroutine tasks on a pool of worker threads, blocking waits for them
// from outside, background tasks that their owner can cancel, timers and joins.
//
// Only the light coroutine header of Asio is included here; everything else stays in runtime.cpp.
//
// Fork: worker threads do not exist in a forked child. A Runtime created before fork() is dead
// there: forked() is true, block_on() must not be called (it stops the process with a message,
// as waiting would never end), spawned tasks are dropped unstarted, and the destructor leaves
// the parent's threads and state alone instead of waiting on them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace vorn::net {

/// A coroutine that runs on a Runtime and yields a T.
template <class T = void>
using Task = boost::asio::awaitable<T>;

/// Waits until `deadline` without blocking a thread; false when the wait was cancelled.
Task<bool> sleep_until(std::chrono::steady_clock::time_point deadline);

/// Waits for `duration` without blocking a thread; false when the wait was cancelled.
Task<bool> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {
struct TokenState;
}

/// A flag that tasks can wait on: cancel() ends every sleep_for(duration, token) at once. Copies
/// share the flag. Unlike cancelling a task, it interrupts nothing else the task does.
class CancellationToken {
  public:
    CancellationToken();
    void cancel() const;
    bool cancelled() const;

  private:
    friend Task<bool> sleep_until(std::chrono::steady_clock::time_point, CancellationToken);
    std::shared_ptr<detail::TokenState> state_;
};

/// Waits until `deadline` or until `token` is cancelled; true when the deadline came.
Task<bool> sleep_until(std::chrono::steady_clock::time_point deadline, CancellationToken token);

/// Waits for `duration` or until `token` is cancelled; true when the whole duration passed.
Task<bool> sleep_for(std::chrono::steady_clock::duration duration, CancellationToken token);

/// The monotonic clock and the waits of periodic background tasks: the real ones by default,
/// replaceable from C++ so that tests of polling and flushing need not wait for the periods.
struct Timers {
    /// Waits until a deadline of `now` or until the token is cancelled (sleep_until by default).
    std::function<Task<bool>(std::chrono::steady_clock::time_point, CancellationToken)> sleep_until;
    /// The clock the deadlines are read on (steady_clock::now by default).
    std::function<std::chrono::steady_clock::time_point()> now;

    Timers();
};

/// Runs two tasks at the same time on the current task's strand and waits for both. When one
/// ends by an exception the other is cancelled and the exception is passed on.
Task<void> both(Task<void> first, Task<void> second);

namespace detail {

struct TaskState;
struct RuntimeCore;

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

}  // namespace detail

/// Runs `task` until it ends or until `deadline` on `timers` comes, whichever is first: true when
/// the task ended, false when the deadline came first and the task was cancelled (its error
/// dropped). Cancelling the caller cancels both.
Task<bool> run_until(Task<void> task, std::chrono::steady_clock::time_point deadline,
                     Timers timers);

/// As run_until for a task with a result: the result, or none when the deadline came first.
template <class T>
Task<std::optional<T>> with_deadline(Task<T> task, std::chrono::steady_clock::time_point deadline,
                                     Timers timers) {
    std::optional<T> out;
    Task<void> stored = detail::store_into(std::move(task), out);
    const bool in_time = co_await run_until(std::move(stored), deadline, std::move(timers));
    // A task cut off may still have stored what its cancelled operation gave it.
    if (!in_time) out.reset();
    co_return out;
}

/// As both() for two tasks with results: both results, in argument order.
template <class A, class B>
Task<std::tuple<A, B>> both(Task<A> first, Task<B> second) {
    std::optional<A> a;
    std::optional<B> b;
    Task<void> left = detail::store_into(std::move(first), a);
    Task<void> right = detail::store_into(std::move(second), b);
    co_await both(std::move(left), std::move(right));
    co_return std::tuple<A, B>(std::move(*a), std::move(*b));
}

/// Owns a task started by Runtime::spawn_cancellable. Dropping the handle cancels the task;
/// cancel() and dropping are harmless once the task has ended.
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state);
    TaskHandle(TaskHandle&&) noexcept = default;
    /// Cancels the task held so far, then takes over `other`'s.
    TaskHandle& operator=(TaskHandle&& other) noexcept;
    ~TaskHandle();

    /// Asks the task to stop: the operation it awaits ends early (a sleep returns false, an HTTP
    /// request fails), and the next operation it starts throws, which ends it.
    void cancel();
    /// True once the task has run to its end, by return, exception or cancellation.
    bool finished() const;
    /// Blocks the calling thread until the task has ended or `limit` has passed; true when it
    /// ended. Must not be called from the task's own runtime threads.
    bool wait_for(std::chrono::steady_clock::duration limit) const;
    /// Lets the task run on without a handle; the runtime still cancels it when it shuts down.
    void detach();

  private:
    std::shared_ptr<detail::TaskState> state_;
};

/// One io_context run by a fixed set of worker threads. Each task runs on its own strand, so a
/// task and the operations it joins never run at the same time on two threads.
class Runtime {
  public:
    /// Starts `threads` worker threads; 0 starts one per CPU core.
    explicit Runtime(std::size_t threads = 0);
    /// Cancels every task, lets them end, and joins the threads. Never hangs: tasks that ignore
    /// cancellation for more than a few seconds are abandoned along with the runtime's memory.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    /// Runs `task` to its end and returns its value, blocking the calling thread meanwhile; an
    /// exception that ends the task is rethrown here. Must not be called from a thread of this
    /// runtime (that would wait on itself), nor in a forked child.
    template <class T>
    T block_on(Task<T> task) {
        std::optional<T> result;
        run_blocking(detail::store_into(std::move(task), result));
        return std::move(*result);
    }
    void block_on(Task<void> task) { run_blocking(std::move(task)); }

    /// As block_on, but calls `keep_waiting` on the blocked thread every `every` until the task
    /// ends. Once it returns false the task is cancelled (what it awaits ends at once, HTTP
    /// transfers are dropped) and, when it has ended, none is returned with its outcome dropped.
    template <class T>
    std::optional<T> block_on_interruptible(Task<T> task, std::chrono::milliseconds every,
                                            const std::function<bool()>& keep_waiting) {
        std::optional<T> result;
        if (!run_blocking(detail::store_into(std::move(task), result), every, keep_waiting)) {
            return std::nullopt;
        }
        return result;
    }

    /// Starts `task` in the background; its end, value or exception, is dropped.
    void spawn(Task<void> task);
    /// Starts `task` in the background and returns the handle that can cancel it.
    TaskHandle spawn_cancellable(Task<void> task);

    /// The executor the worker threads run (for timers and other I/O objects).
    boost::asio::any_io_executor executor() const;
    /// True in a child process forked after this runtime was created, where it cannot run.
    bool forked() const;
    /// True on one of this runtime's worker threads.
    bool in_worker_thread() const;

  private:
    void run_blocking(Task<void> task);
    /// False when `keep_waiting` stopped the task.
    bool run_blocking(Task<void> task, std::chrono::milliseconds every,
                      const std::function<bool()>& keep_waiting);
    std::shared_ptr<detail::TaskState> start(Task<void> task,
                                             std::function<void(std::exception_ptr)> on_end);

    std::unique_ptr<detail::RuntimeCore> core_;
};

}  // namespace vorn::net
