// Concurrent queries on one vector matrix sharing their passes over it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "search/ranked.h"
#include "search/vector_search.h"
#include "search/vector_search_internal.h"

namespace vorn::search {

/// One query's part in the shared scans: what it asks, and what the scans found for it.
struct ScanRequest {
    VectorRows rows;
    const float* vector = nullptr;
    std::size_t k = 0;
    /// The rows that count; every row without a test.
    std::function<bool(std::size_t)> accept;

    // Kept by the scans while the request is on them.
    std::optional<TopK> best;
    std::size_t segments_left = 0;
    std::exception_ptr error;
    bool done = false;
};

/// Lets the queries on one vector matrix share passes over it, group-commit style. A query on an
/// idle matrix scans alone at once. Queries that arrive while a scan runs wait for a rolling
/// scan, which reads the matrix in segments, round and round: a query joins at the next segment
/// and leaves when it has seen them all, so the rows stream by once for every query on them. The
/// rolling scan is led by one of its queries' own callers, and handed to another one when the
/// leader's query is done.
///
/// Results equal a lone scan's, since the best rows of a query do not depend on the order the
/// rows were offered in. Waits happen on the callers' threads, never inside a pool task.
class SharedScans {
  public:
    /// Segments of the rolling scan hold about `segment_work` multiply-adds each (a sixteenth of
    /// the matrix at least).
    explicit SharedScans(std::size_t segment_work = VECTOR_PARALLEL_BASE)
        : segment_work_(segment_work) {
        // Admitting a query then allocates nothing, so it cannot fail with the scan half led.
        rolling_.reserve(QUERIES_PER_PASS);
    }
    // Queued queries belong to the object they were made on: copies start idle, and assignment
    // (only ever while no query runs) keeps the queue.
    SharedScans(const SharedScans& other) : SharedScans(other.segment_work_) {}
    SharedScans& operator=(const SharedScans&) { return *this; }

    /// Whether the caller may scan alone now; it then calls finish_alone() when its scan is done.
    /// Otherwise the request is queued, and the caller must call wait() with it.
    bool start(ScanRequest& request);

    /// Ends a lone scan: the queued queries get a rolling scan, led by one of their callers.
    void finish_alone();

    /// Returns the request's best rows once a rolling scan has offered it every row, leading the
    /// scan whenever it has no leader. Rethrows what the scan threw. Call outside pool tasks.
    Ranked wait(ScanRequest& request);

  private:
    // Runs the rolling scan until the request is done; `lock` is held on entry and on return.
    void lead(ScanRequest& request, std::unique_lock<std::mutex>& lock);
    // Moves queued requests onto the rolling scan, up to the queries one pass serves well.
    void admit(std::size_t segments);
    std::size_t segment_count(const VectorRows& rows) const;

    std::size_t segment_work_;

    std::mutex mutex_;
    // A request was done, the scan lost its leader, or a lone scan ended.
    std::condition_variable changed_;
    // A scan (lone or rolling) runs.
    bool running_ = false;
    // The rolling scan runs and its leader's query is done: a waiter takes over.
    bool leaderless_ = false;
    std::deque<ScanRequest*> queued_;
    std::vector<ScanRequest*> rolling_;
    // The segment the rolling scan reads next.
    std::size_t segment_ = 0;
};

}  // namespace vorn::search
