#include "core/worker_pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

#include "core/worker_pool_internal.h"

// Fork safety. Worker threads do not survive fork(), and TBB's scheduler state in the child would
// still count them: the child's pool then runs on one thread, or hangs when the fork caught a job
// in flight. So a fork hook closes the pool to new jobs, waits for the running ones and shuts the
// scheduler down (tbb::finalize, which joins the workers); parent and child recreate the pool at
// their next job.
//
// tbb::finalize only succeeds when no other thread still holds TBB's per-thread state, which every
// thread that entered an arena keeps until it exits. Outside threads therefore drop that state
// when they leave the pool (about a microsecond). The main thread is the exception: TBB finds its
// stack through /proc/self/maps, about 25 µs per new state, and it is the thread that forks in
// practically every program (finalize drops the forking thread's own state). A fork from another
// thread after the main thread used the pool still works, with a single-threaded pool in the child.

namespace vorn {
namespace {

// Pool jobs that this thread has entered from outside and not yet left.
thread_local int entry_depth = 0;
// Set while this thread is a TBB worker inside the pool's arena.
thread_local bool pool_worker = false;
// Set when a fork hook found the forking thread inside a pool job, where it cannot wait for the
// pool to go idle; the fork then leaves the pool as it is.
thread_local bool fork_inside_job = false;

bool is_main_thread() {
    static thread_local const bool main_thread = gettid() == getpid();
    return main_thread;
}

// Marks the workers of one arena, so that pool calls made from their tasks run in place instead
// of entering the pool again (which would wait at a closed gate during a fork and deadlock).
class WorkerMarker : public tbb::task_scheduler_observer {
  public:
    explicit WorkerMarker(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
        observe(true);
    }
    ~WorkerMarker() override { observe(false); }
    WorkerMarker(const WorkerMarker&) = delete;
    WorkerMarker& operator=(const WorkerMarker&) = delete;

    void on_scheduler_entry(bool is_worker) override {
        if (is_worker) pool_worker = true;
    }
    void on_scheduler_exit(bool is_worker) override {
        if (is_worker) pool_worker = false;
    }
};

// One incarnation of the pool: from its first job to the next fork (or the end of the process).
struct Pool {
    // Holds the scheduler alive while outside threads drop their per-thread state, and is what
    // tbb::finalize consumes before a fork. Created before the arena, so it counts for it.
    tbb::task_scheduler_handle scheduler{tbb::attach{}};
    // One slot per CPU that the process may run on (TBB honours the affinity mask).
    tbb::task_arena arena{tbb::task_arena::automatic};
    WorkerMarker marker{init(arena)};

    static tbb::task_arena& init(tbb::task_arena& arena) {
        arena.initialize();
        return arena;
    }

    // Stops the workers; the pool is unusable afterwards.
    void shut_down() {
        marker.observe(false);
        arena.terminate();
        // Fails (false) when another thread still holds TBB state; see the note at the top.
        (void)tbb::finalize(scheduler, std::nothrow);
    }
};

// The process-wide gate in front of the pool.
class PoolState {
  public:
    PoolState() {
        pthread_atfork(&PoolState::before_fork, &PoolState::after_fork_in_parent,
                       &PoolState::after_fork_in_child);
    }

    static PoolState& instance() {
        // Never destroyed: worker threads and fork hooks may still use it at exit.
        static PoolState* const state = new PoolState();
        return *state;
    }

    tbb::task_arena& enter() {
        std::unique_lock lock(mutex_);
        gate_open_.wait(lock, [this] { return !forking_; });
        if (!pool_) pool_ = std::make_unique<Pool>();
        ++active_;
        return pool_->arena;
    }

    void leave() {
        std::lock_guard lock(mutex_);
        if (--active_ == 0 && forking_) idle_.notify_all();
    }

  private:
    static void before_fork() {
        if (inside_pool()) {
            fork_inside_job = true;
            return;
        }
        PoolState& state = instance();
        std::unique_lock lock(state.mutex_);
        state.forking_ = true;
        state.idle_.wait(lock, [&state] { return state.active_ == 0; });
        if (state.pool_) {
            state.pool_->shut_down();
            state.pool_.reset();
        }
        // The mutex stays locked across the fork, so the child gets it in a known state.
        lock.release();
    }

    static void after_fork_in_parent() {
        if (fork_inside_job) {
            fork_inside_job = false;
            return;
        }
        PoolState& state = instance();
        state.forking_ = false;
        state.mutex_.unlock();
        state.gate_open_.notify_all();
    }

    static void after_fork_in_child() {
        if (fork_inside_job) {
            fork_inside_job = false;
            return;
        }
        PoolState& state = instance();
        // Threads of the parent that waited on these are gone, but their traces would make a
        // notification wait for them forever: start from fresh condition variables.
        new (&state.gate_open_) std::condition_variable();
        new (&state.idle_) std::condition_variable();
        state.forking_ = false;
        state.active_ = 0;
        state.mutex_.unlock();
    }

    std::mutex mutex_;
    std::condition_variable gate_open_;  // forking_ became false
    std::condition_variable idle_;       // active_ became 0
    std::size_t active_ = 0;             // threads that entered the pool and have not left
    bool forking_ = false;
    std::unique_ptr<Pool> pool_;
};

// Drops this thread's TBB state; the pool's own scheduler handle keeps the workers running.
void release_thread_state() {
    tbb::task_scheduler_handle handle{tbb::attach{}};
    (void)tbb::finalize(handle, std::nothrow);
}

// An outside thread's stay in the pool.
class Entry {
  public:
    Entry() : arena_(PoolState::instance().enter()) { ++entry_depth; }
    ~Entry() {
        --entry_depth;
        if (!is_main_thread()) release_thread_state();
        PoolState::instance().leave();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    tbb::task_arena& arena() { return arena_; }

  private:
    tbb::task_arena& arena_;
};

template <class Work>
void in_pool(const Work& work) {
    if (inside_pool()) {
        work();
        return;
    }
    Entry entry;
    entry.arena().execute(work);
}

}  // namespace

bool inside_pool() { return entry_depth > 0 || pool_worker; }

void run_in_pool(const std::function<void()>& work) { in_pool(work); }

void fork_join(const std::function<void()>& first, const std::function<void()>& second) {
    in_pool([&] { tbb::parallel_invoke(first, second); });
}

void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    // Whole units of `grain` positions are split; the last unit takes the remainder.
    const std::size_t units = std::max<std::size_t>(count / grain, 1);
    in_pool([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, units),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              const std::size_t end =
                                  range.end() == units ? count : range.end() * grain;
                              body(range.begin() * grain, end);
                          });
    });
}

std::size_t pool_size() {
    int size = 1;
    in_pool([&] { size = tbb::this_task_arena::max_concurrency(); });
    return static_cast<std::size_t>(size);
}

}  // namespace vorn
