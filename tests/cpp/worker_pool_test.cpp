/*
 * Tests the worker pool: it must have one thread per CPU in the affinity mask, parallel_for slices
 * must cover a range exactly once, fork_join, run_in_pool and parallel_for must nest, task
 * exceptions must reach the caller, and jobs must still complete across fork().
 * slices_run_concurrently is the shared probe for real parallelism and is used in parent and child
 * alike. The fork tests run a job in a child under an alarm and judge it by the child's exit code
 * or signal through describe and exited_ok.
 */
#include "core/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/worker_pool_internal.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Counts the CPUs in the calling thread's affinity mask, which can be fewer than the machine has;
// if the mask cannot be read, one CPU is assumed.
std::size_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

// Whether the two slices of one job ran at the same time: each waits a while for the other.
bool slices_run_concurrently() {
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    // A count of 2 with grain 1 allows two one-position slices. If they run one after the other,
    // the first slice spins out its ten seconds and only the second sees both arrivals, so met
    // ends at 1 and the result is false.
    parallel_for(2, 1, [&](std::size_t, std::size_t) {
        arrived.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        if (arrived.load() == 2) met.fetch_add(1);
    });
    return met.load() == 2;
}

// The pool size must match the affinity count computed above.
TEST(WorkerPool, HasOneThreadPerAvailableCpu) { EXPECT_EQ(pool_size(), available_cpus()); }

TEST(WorkerPool, RunsSlicesOnSeveralThreads) {
    if (available_cpus() < 2) GTEST_SKIP() << "one CPU";
    EXPECT_TRUE(slices_run_concurrently());
}

TEST(WorkerPool, ParallelForCoversEveryPositionOnceInSlicesOfAtLeastTheGrain) {
    struct Case {
        std::size_t count;
        std::size_t grain;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {10, 3}, {10, 20}, {1000, 7}, {1000, 0}, {100000, 1000}};
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<std::pair<std::size_t, std::size_t>> slices;
        parallel_for(c.count, c.grain, [&](std::size_t begin, std::size_t end) {
            std::lock_guard lock(mutex);
            slices.emplace_back(begin, end);
        });
        // Slices finish in any order; sorting by begin lets the loop check that they tile [0,
        // count) with no gap or overlap.
        std::sort(slices.begin(), slices.end());
        std::size_t next = 0;
        for (const auto& [begin, end] : slices) {
            EXPECT_EQ(begin, next) << "count " << c.count << ", grain " << c.grain;
            // Only the slice ending at count may be shorter than the grain, and a grain of 0 is
            // checked as 1.
            EXPECT_TRUE(end - begin >= std::max<std::size_t>(c.grain, 1) || end == c.count)
                << "slice [" << begin << ", " << end << ") of count " << c.count << ", grain "
                << c.grain;
            next = end;
        }
        EXPECT_EQ(next, c.count) << "grain " << c.grain;
    }
}

TEST(WorkerPool, ForkJoinRunsBothTasksAlsoWhenNested) {
    std::atomic<int> done{0};
    fork_join([&] { fork_join([&] { done += 1; }, [&] { done += 2; }); },
              [&] {
                  run_in_pool([&] {
                      parallel_for(100, 1, [&](std::size_t begin, std::size_t end) {
                          done += static_cast<int>(end - begin) * 100;
                      });
                  });
              });
    // 1 + 2 from the nested pair, plus 100 for each of the 100 positions, gives 10003.
    EXPECT_EQ(done.load(), 3 + 100 * 100);
}

TEST(WorkerPool, ExceptionsOfTasksReachTheCaller) {
    const auto fail = [] { throw std::runtime_error("task failed"); };
    const auto nothing = [] {};
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"run_in_pool", [&] { run_in_pool(fail); }},
        {"first of fork_join", [&] { fork_join(fail, nothing); }},
        {"second of fork_join", [&] { fork_join(nothing, fail); }},
        {"both of fork_join", [&] { fork_join(fail, fail); }},
        {"one slice of parallel_for",
         [&] {
             parallel_for(1000, 10, [&](std::size_t begin, std::size_t) {
                 if (begin == 500) fail();
             });
         }},
        {"parallel_for inside fork_join",
         [&] { fork_join(nothing, [&] { parallel_for(100, 1, [&](auto, auto) { fail(); }); }); }},
    };
    // Each call must rethrow the task's own runtime_error; when both fork_join tasks fail, one of
    // the two identical exceptions arrives.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "task failed") << c.name;
        }
    }
    // The pool is still usable afterwards.
    std::atomic<int> ran{0};
    fork_join([&] { ++ran; }, [&] { ++ran; });
    EXPECT_EQ(ran.load(), 2);
}

// Child exit codes of the fork tests.
constexpr int CHILD_OK = 0;
// A coverage shortfall in the child exits with 1, which is outside these named codes.
constexpr int CHILD_SINGLE_THREADED = 3;
constexpr int CHILD_WRONG_SIZE = 4;

// Forks; the child runs a parallel job (demanding two threads at once when `need_threads`) under
// an alarm, so that a hang ends the child instead of the test run. Returns the wait status.
int fork_and_run_job(bool need_threads) {
    const pid_t pid = fork();
    if (pid == 0) {
        // After 60 seconds, SIGALRM ends a hung child, and describe reports it as a signal.
        alarm(60);
        if (pool_size() != available_cpus()) _exit(CHILD_WRONG_SIZE);
        std::atomic<std::size_t> covered{0};
        parallel_for(10000, 10,
                     [&](std::size_t begin, std::size_t end) { covered += end - begin; });
        if (covered.load() != 10000) _exit(1);
        if (need_threads && !slices_run_concurrently()) _exit(CHILD_SINGLE_THREADED);
        // _exit skips the atexit handlers and static destructors inherited from the parent.
        _exit(CHILD_OK);
    }
    int status = -1;
    // If fork fails, no child is waited for and status is returned as -1.
    if (pid > 0) waitpid(pid, &status, 0);
    return status;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == CHILD_OK; }

TEST(WorkerPoolFork, ChildOfAnIdlePoolRunsJobsOnAllCpus) {
    const bool threads = available_cpus() >= 2;
    // Proving the parent's pool parallel first means a single-threaded child can be put down to
    // the fork, not to the machine.
    ASSERT_TRUE(!threads || slices_run_concurrently());
    const int status = fork_and_run_job(threads);
    EXPECT_TRUE(exited_ok(status)) << describe(status);
    EXPECT_TRUE(!threads || slices_run_concurrently()) << "parent after the fork";
}

TEST(WorkerPoolFork, ForkWaitsForAJobInFlightAndChildRunsJobsOnAllCpus) {
    const bool threads = available_cpus() >= 2;
    std::atomic<bool> started{false};
    std::atomic<std::size_t> covered{0};
    std::atomic<bool> forked{false};
    std::thread busy([&] {
        parallel_for(200, 1, [&](std::size_t begin, std::size_t end) {
            started = true;
            std::this_thread::sleep_for(2ms * (end - begin));
            covered += end - begin;
        });
        // A thread that used the pool and lives on must not keep the child single-threaded.
        while (!forked) std::this_thread::sleep_for(1ms);
    });
    while (!started) std::this_thread::yield();
    // The fork comes only after started shows that a slice of the busy job has begun.
    const int status = fork_and_run_job(threads);
    forked = true;
    busy.join();
    EXPECT_TRUE(exited_ok(status)) << describe(status);
    // The parent's job must still cover all 200 positions despite the fork during it.
    EXPECT_EQ(covered.load(), 200u);
    EXPECT_TRUE(!threads || slices_run_concurrently()) << "parent after the fork";
}

TEST(WorkerPoolFork, ForkFromAnotherThreadLeavesAWorkingChild) {
    // The main thread has used the pool; a fork from another thread still gives a child whose
    // pool completes its jobs (its thread count is not promised).
    run_in_pool([] {});
    int status = -1;
    // Joining before reading status orders the thread's write before the check.
    std::thread([&] { status = fork_and_run_job(false); }).join();
    EXPECT_TRUE(exited_ok(status)) << describe(status);
    EXPECT_TRUE(available_cpus() < 2 || slices_run_concurrently()) << "parent after the fork";
}

TEST(WorkerPoolFork, ForkFromInsideAJobDoesNotWaitForItself) {
    int status = -1;
    fork_join(
        [&] {
            // This fork runs inside a pool task whose fork_join is still in flight, and it must
            // return anyway.
            const pid_t pid = fork();
            if (pid == 0) _exit(CHILD_OK);
            if (pid > 0) waitpid(pid, &status, 0);
        },
        [] {});
    EXPECT_TRUE(exited_ok(status)) << describe(status);
    EXPECT_TRUE(available_cpus() < 2 || slices_run_concurrently()) << "parent after the fork";
}

}  // namespace
}  // namespace vorn
