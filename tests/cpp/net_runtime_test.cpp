/*
 * Tests the coroutine Runtime: blocking on tasks, deadlines, interruptible waits, background and
 * cancellable spawns through TaskHandle, CancellationToken, the both combinator, shutdown, forking
 * and misuse from a worker thread. Most tests drive a Sleeper, whose coroutine signals when it
 * starts, sleeps FOREVER, records in an atomic how that sleep ended, and keeps its `ended` promise
 * from the frame's destructor. The test thread waits on those promises bounded by PATIENCE, so a
 * hang becomes a failure. Tests wait for the start before stopping a task, so that cancellation,
 * not the clock, is what wakes it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "net/http.h"
#include "net/runtime.h"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;

// Long enough to count as "never" for a test; every such wait must end by cancellation.
constexpr auto FOREVER = std::chrono::hours(1);
// Bound on waits for things that should happen almost at once, so a bug fails instead of hanging.
constexpr auto PATIENCE = 30s;

// Keeps a promise that is kept when the coroutine frame holding it goes, however the task ends.
class EndSignal {
  public:
    // Holds only a pointer, so the promise must outlive the coroutine frame, and it can be kept
    // once: a second set_value on it would throw std::future_error.
    explicit EndSignal(std::promise<void>& ended) : ended_(&ended) {}
    // Copying is deleted so that exactly one destructor keeps the promise.
    EndSignal(const EndSignal&) = delete;
    ~EndSignal() { ended_->set_value(); }

  private:
    std::promise<void>* ended_;
};

// Stored in std::atomic<int>, because the task writes it on a worker thread while the test thread
// reads it; NOT_RUN means the sleep was never reached.
enum Outcome { NOT_RUN, SLEPT, WOKEN_BY_CANCEL, RAN_ON };

// The 1ms sleep makes the task suspend before it yields a result; for example, 21 gives 42.
Task<int> twice_later(int x) {
    co_await sleep_for(1ms);
    co_return 2 * x;
}

Task<void> nothing() { co_return; }

// Throws only after a suspension, so the exception must travel through the resumed coroutine to
// whoever awaits it.
Task<int> fail_later() {
    co_await sleep_for(1ms);
    throw std::runtime_error("task failed");
}

// Sleeps "forever", notes how the sleep ended, then tries one more wait.
Task<void> sleeper(std::promise<void>& started, std::promise<void>& ended,
                   std::atomic<int>& outcome) {
    EndSignal signal(ended);
    started.set_value();
    // sleep_for yields true when the full time passed and false when cancellation cut it short.
    const bool slept = co_await sleep_for(FOREVER);
    outcome = slept ? SLEPT : WOKEN_BY_CANCEL;
    co_await sleep_for(1ms);  // a cancelled task throws here
    // Reached only if the second wait did not throw, which the tests never expect after a cancel.
    outcome = RAN_ON;
}

// The coroutine holds references into this struct, so it must outlive the task. Each promise gives
// its future once, so wait_started, wait_ended and task() may each be called only once per
// Sleeper.
struct Sleeper {
    std::promise<void> started;
    std::promise<void> ended;
    std::atomic<int> outcome{NOT_RUN};

    Task<void> task() { return sleeper(started, ended, outcome); }
    bool wait_started() {
        return started.get_future().wait_for(PATIENCE) == std::future_status::ready;
    }
    bool wait_ended() { return ended.get_future().wait_for(PATIENCE) == std::future_status::ready; }
};

TEST(Runtime, BlockOnReturnsTheValueOfTheTask) {
    // Two worker threads; block_on is called from the test thread, which is not one of them.
    Runtime runtime(2);
    EXPECT_EQ(runtime.block_on(twice_later(21)), 42);
    EXPECT_FALSE(runtime.in_worker_thread());
    EXPECT_FALSE(runtime.forked());
}

TEST(Runtime, BlockOnRethrowsTheExceptionThatEndsTheTask) {
    Runtime runtime(2);
    // The exception from the task reaches the caller of block_on; the next call shows the runtime
    // is still usable.
    EXPECT_THROW(runtime.block_on(fail_later()), std::runtime_error);
    EXPECT_EQ(runtime.block_on(twice_later(1)), 2);  // the runtime lives on
}

// Awaits the Sleeper's task inside another task, so a cancel aimed at the outer task must reach
// the inner sleep.
Task<int> one_after(Sleeper& sleeper) {
    co_await sleeper.task();
    co_return 1;
}

TEST(Runtime, WithDeadlineGivesTheResultOrCancelsTheTaskAtTheDeadline) {
    Runtime runtime(2);
    const auto now = std::chrono::steady_clock::now();
    // With a deadline an hour away, the optional result holds 42.
    EXPECT_EQ(runtime.block_on(with_deadline(twice_later(21), now + FOREVER, Timers())), 42);

    Sleeper sleeper;
    // A deadline equal to `now` has already passed when the task starts, so the result is
    // std::nullopt.
    EXPECT_EQ(runtime.block_on(with_deadline(one_after(sleeper), now, Timers())), std::nullopt);
    ASSERT_TRUE(sleeper.wait_ended());
    // Cut off in its sleep, or before it began: the deadline had passed already.
    EXPECT_TRUE(sleeper.outcome == WOKEN_BY_CANCEL || sleeper.outcome == NOT_RUN);
}

TEST(Runtime, BlockOnInterruptibleCancelsTheTaskOnceToldToStop) {
    Runtime runtime(2);
    // Counts calls to the predicate; a true return means keep waiting. Trace: call 1 waits for the
    // start and returns 1<3, call 2 returns 2<3, call 3 returns false, so the task is cancelled
    // and checks ends at 3.
    int checks = 0;
    // A predicate that never says stop lets the task finish on its own with 42.
    EXPECT_EQ(runtime.block_on_interruptible(twice_later(21), 1ms, [] { return true; }), 42);
    Sleeper sleeper;
    bool started = false;
    const auto keep_waiting = [&] {
        // Told to stop only once the task sleeps, so that the cancel is what wakes it.
        if (checks == 0) started = sleeper.wait_started();
        return ++checks < 3;
    };
    EXPECT_EQ(runtime.block_on_interruptible(one_after(sleeper), 1ms, keep_waiting), std::nullopt);
    EXPECT_TRUE(started);
    EXPECT_EQ(checks, 3);
    ASSERT_TRUE(sleeper.wait_ended());
    EXPECT_EQ(sleeper.outcome, WOKEN_BY_CANCEL);
    EXPECT_EQ(runtime.block_on(twice_later(1)), 2);  // the runtime lives on
}

TEST(Runtime, SpawnRunsTheTaskInTheBackground) {
    Runtime runtime(2);
    std::promise<int> result;
    // spawn gives no handle, so the result comes back through a promise.
    runtime.spawn([](std::promise<int>& out) -> Task<void> {
        out.set_value(co_await twice_later(5));
    }(result));
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(future.get(), 10);
}

TEST(Runtime, StoppingATaskWakesItsWaitAndEndsIt) {
    // Three ways to stop a task: an explicit cancel, destroying the handle it was moved into, and
    // overwriting it with an empty handle. Each is expected to cancel the task.
    const std::pair<const char*, std::function<void(TaskHandle&)>> ways[] = {
        {"cancel", [](TaskHandle& h) { h.cancel(); }},
        {"drop the handle", [](TaskHandle& h) { TaskHandle gone = std::move(h); }},
        {"assign over the handle", [](TaskHandle& h) { h = TaskHandle(); }},
    };
    Runtime runtime(2);
    // One runtime is reused across the cases; SCOPED_TRACE tags any failure with the case's name.
    for (const auto& [name, stop] : ways) {
        SCOPED_TRACE(name);
        Sleeper s;
        TaskHandle handle = runtime.spawn_cancellable(s.task());
        ASSERT_TRUE(s.wait_started());
        EXPECT_FALSE(handle.finished());
        stop(handle);
        ASSERT_TRUE(s.wait_ended());
        EXPECT_EQ(s.outcome, WOKEN_BY_CANCEL);
    }
}

TEST(Runtime, CancelAndDropAfterTheEndAreHarmless) {
    Runtime runtime(2);
    std::promise<void> ended;
    TaskHandle handle = runtime.spawn_cancellable([](std::promise<void>& e) -> Task<void> {
        EndSignal signal(e);
        co_await sleep_for(1ms);
    }(ended));
    ASSERT_EQ(ended.get_future().wait_for(PATIENCE), std::future_status::ready);
    // The frame may be destroyed before the handle sees the end, so this polls up to 3000 × 10ms =
    // 30s.
    for (int i = 0; i < 3000 && !handle.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(handle.finished());
    // Cancelling twice and moving the handle after the task ended must have no effect.
    handle.cancel();
    handle.cancel();
    TaskHandle moved = std::move(handle);
}

// A token ends the sleeps that wait on it, whether they began before or after the cancel, and
// leaves the task free to go on with other work (unlike cancelling the task).
TEST(Runtime, CancellationTokenEndsItsSleepsOnly) {
    Runtime runtime(2);
    CancellationToken token;
    std::atomic<int> woken{0};
    std::atomic<bool> ran_on{false};
    // The token is taken by value, and cancelling the test's copy still wakes the task's copy, so
    // copies share one cancelled state.
    auto waiter = [](CancellationToken token, std::atomic<int>& woken,
                     std::atomic<bool>& ran_on) -> Task<void> {
        if (!co_await sleep_for(FOREVER, token)) ++woken;
        if (co_await sleep_for(1ms)) ran_on = true;
    };
    TaskHandle first = runtime.spawn_cancellable(waiter(token, woken, ran_on));
    // Gives the first waiter time to begin its sleep before the cancel; the late waiter covers a
    // sleep that starts after it.
    std::this_thread::sleep_for(20ms);
    token.cancel();
    EXPECT_TRUE(first.wait_for(PATIENCE));
    EXPECT_TRUE(ran_on);
    // The token is already cancelled, so this sleep returns false at once, raising `woken` to 2.
    TaskHandle late = runtime.spawn_cancellable(waiter(token, woken, ran_on));
    EXPECT_TRUE(late.wait_for(PATIENCE));
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(token.cancelled());
    // A fresh token is not cancelled, so the 1ms sleep completes and yields true.
    EXPECT_TRUE(runtime.block_on(sleep_for(1ms, CancellationToken())));
}

TEST(Runtime, WaitForReportsWhetherTheTaskEnded) {
    Runtime runtime(2);
    Sleeper s;
    TaskHandle handle = runtime.spawn_cancellable(s.task());
    ASSERT_TRUE(s.wait_started());
    // While the task sleeps, a 10ms wait times out and returns false.
    EXPECT_FALSE(handle.wait_for(10ms));
    handle.cancel();
    EXPECT_TRUE(handle.wait_for(PATIENCE));
    // An empty handle counts as ended at once.
    EXPECT_TRUE(TaskHandle().wait_for(0ms));
}

TEST(Runtime, DetachedTaskRunsToItsEnd) {
    Runtime runtime(2);
    std::promise<void> started;
    std::promise<void> ended;
    std::atomic<bool> flag{false};
    TaskHandle handle = runtime.spawn_cancellable(
        [](std::promise<void>& s, std::promise<void>& e, std::atomic<bool>& f) -> Task<void> {
            EndSignal signal(e);
            s.set_value();
            // Bounded to about 3000 × 1ms; it ends early once the test raises the flag after
            // detach.
            for (int i = 0; i < 3000 && !f; ++i) co_await sleep_for(1ms);
        }(started, ended, flag));
    ASSERT_EQ(started.get_future().wait_for(PATIENCE), std::future_status::ready);
    // Afterwards the handle no longer cancels or tracks the task, which runs on until the flag is
    // set.
    handle.detach();
    EXPECT_TRUE(handle.finished());  // the handle no longer tracks it
    flag = true;
    EXPECT_EQ(ended.get_future().wait_for(PATIENCE), std::future_status::ready);
}

// Waits, checking often, until `flag` is raised; sequential execution would never see it.
Task<int> wait_for_flag(std::atomic<bool>& flag) {
    // Up to 30000 polls of 1ms each. If the two tasks ran one after the other, the flag would not
    // be raised in time and this would return 0.
    for (int i = 0; i < 30000 && !flag; ++i) co_await sleep_for(1ms);
    co_return flag ? 1 : 0;
}

Task<std::string> raise_flag(std::atomic<bool>& flag) {
    co_await sleep_for(5ms);
    flag = true;
    co_return "raised";
}

TEST(Runtime, BothRunsTwoTasksAtOnceAndReturnsBothResults) {
    Runtime runtime(2);
    std::atomic<bool> flag{false};
    // Results come back in argument order: the int from the first task, the string from the
    // second.
    const auto [seen, text] = runtime.block_on(both(wait_for_flag(flag), raise_flag(flag)));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(text, "raised");
}

Task<int> sleep_long(std::atomic<int>& outcome) {
    const bool slept = co_await sleep_for(FOREVER);
    outcome = slept ? SLEPT : WOKEN_BY_CANCEL;
    co_return 0;
}

TEST(Runtime, BothCancelsTheOtherTaskWhenOneThrows) {
    Runtime runtime(2);
    std::atomic<int> outcome{NOT_RUN};
    // fail_later throws after 1ms. both then cancels sleep_long, which records WOKEN_BY_CANCEL
    // before the exception reaches block_on.
    EXPECT_THROW(runtime.block_on(both(fail_later(), sleep_long(outcome))), std::runtime_error);
    EXPECT_EQ(outcome, WOKEN_BY_CANCEL);
}

TEST(Runtime, CancellingATaskReachesBothOfItsBranches) {
    Runtime runtime(2);
    std::atomic<int> first{NOT_RUN};
    std::atomic<int> second{NOT_RUN};
    std::promise<void> ended;
    TaskHandle handle = runtime.spawn_cancellable(
        [](std::atomic<int>& a, std::atomic<int>& b, std::promise<void>& e) -> Task<void> {
            EndSignal signal(e);
            co_await both(sleep_long(a), sleep_long(b));
        }(first, second, ended));
    std::this_thread::sleep_for(20ms);  // lets both sleeps begin (not needed for correctness)
    handle.cancel();
    ASSERT_EQ(ended.get_future().wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(first, WOKEN_BY_CANCEL);
    EXPECT_EQ(second, WOKEN_BY_CANCEL);
}

TEST(Runtime, ShutdownCancelsEveryTaskAndJoins) {
    Sleeper detached;
    Sleeper held;
    TaskHandle handle;
    {
        Runtime runtime(2);
        // One task spawned without a handle and one with a handle; leaving the scope destroys the
        // runtime, which must cancel both.
        runtime.spawn(detached.task());
        handle = runtime.spawn_cancellable(held.task());
        ASSERT_TRUE(detached.wait_started());
        ASSERT_TRUE(held.wait_started());
    }
    ASSERT_TRUE(detached.wait_ended());
    ASSERT_TRUE(held.wait_ended());
    EXPECT_EQ(detached.outcome, WOKEN_BY_CANCEL);
    EXPECT_EQ(held.outcome, WOKEN_BY_CANCEL);
    EXPECT_TRUE(handle.finished());
    handle.cancel();  // the runtime is gone: nothing happens
}

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ASAN 1
#endif
#endif

// ThreadSanitizer stops a forked child of a threaded process that starts a thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool THREADS_AFTER_FORK_UNSUPPORTED = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool THREADS_AFTER_FORK_UNSUPPORTED = true;
#else
constexpr bool THREADS_AFTER_FORK_UNSUPPORTED = false;
#endif
#else
constexpr bool THREADS_AFTER_FORK_UNSUPPORTED = false;
#endif

TEST(Runtime, ShutdownDoesNotHangOnATaskThatIgnoresCancellation) {
#ifdef VORN_ASAN
    GTEST_SKIP() << "the abandoned runtime is a deliberate leak";
#endif
    std::promise<void> started;
    {
        // A single worker. The task turns off its own cancellation, so the runtime's destructor
        // can't end it and must return anyway.
        Runtime runtime(1);
        runtime.spawn([](std::promise<void>& s) -> Task<void> {
            co_await boost::asio::this_coro::reset_cancellation_state(
                boost::asio::disable_cancellation());
            s.set_value();
            co_await sleep_for(FOREVER);
        }(started));
        ASSERT_EQ(started.get_future().wait_for(PATIENCE), std::future_status::ready);
    }
    SUCCEED();  // reaching this line is the test
}

TEST(Runtime, ForkedChildLeavesTheParentsThreadsAlone) {
    // Held by unique_ptr so that the child can destroy them explicitly before _exit.
    auto runtime = std::make_unique<Runtime>(2);
    auto client = std::make_unique<HttpClient>();
    Sleeper s;
    TaskHandle handle = runtime->spawn_cancellable(s.task());
    ASSERT_TRUE(s.wait_started());
    // A request that fails at once still starts the client's transfer thread.
    HttpRequest refused;
    // A loopback URL whose connection is expected to fail at once.
    refused.url = "http://127.0.0.1:1/";
    (void)runtime->block_on(client->send(refused));

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Nothing here may wait on a thread of the parent.
        int code = runtime->forked() ? 0 : 1;
        runtime->spawn(nothing());  // dropped unstarted
        if (!THREADS_AFTER_FORK_UNSUPPORTED) {
            // A runtime of the child's own works; the parent's client refuses at once.
            Runtime fresh(1);
            const HttpResult result = fresh.block_on(client->send(refused));
            // In the child, the parent's client must return an error of kind ForkedChild whose
            // text mentions "fork".
            if (result.has_value() || result.error().kind != HttpError::Kind::ForkedChild ||
                result.error().display().find("fork") == std::string::npos) {
                code = 2;
            }
        }
        // The child cancels the task and tears down the handle, client and runtime. None of this
        // may block, since the parent's threads do not exist in the child.
        handle.cancel();
        handle = TaskHandle();
        client.reset();
        runtime.reset();
        ::_exit(code);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    bool exited = false;
    // Polls for up to 1000 × 10ms = 10s. A child that has not exited is killed and reaped, and the
    // assertion below then reports the hang.
    for (int i = 0; i < 1000 && !exited; ++i) {
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!exited) std::this_thread::sleep_for(10ms);
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(exited) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's runtime still reports that it is not forked and keeps working.
    EXPECT_FALSE(runtime->forked());
    EXPECT_EQ(runtime->block_on(twice_later(2)), 4);  // the parent is unaffected
    handle.cancel();
    // The coroutine holds references into `s`, so it must end before `s` is destroyed.
    EXPECT_TRUE(s.wait_ended());  // before `s` goes out of scope
}

// Calls block_on from code that runs on one of the runtime's own worker threads.
Task<void> block_on_inside(Runtime& runtime) {
    (void)runtime.block_on(twice_later(1));
    co_return;
}

TEST(RuntimeDeathTest, BlockOnFromItsOwnWorkerThreadStopsTheProcess) {
    // The threadsafe style runs the death statement in a freshly started child process, and the
    // process's error output must contain "own threads".
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime runtime(1);
            runtime.block_on(block_on_inside(runtime));
        },
        "own threads");
}

}  // namespace
}  // namespace vorn::net
