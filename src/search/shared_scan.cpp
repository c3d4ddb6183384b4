#include "search/shared_scan.h"

#include <algorithm>
#include <utility>

namespace vorn::search {
namespace {

// Most segments of a rolling scan: a query arriving mid-scan starts within a sixteenth of a pass.
constexpr std::size_t MOST_SEGMENTS = 16;

std::size_t segment_start(const VectorRows& rows, std::size_t segment, std::size_t segments) {
    return rows.rows * segment / segments;
}

// Offers the segment's rows to each request's best.
void scan_segment(std::span<ScanRequest* const> requests, std::size_t segment,
                  std::size_t segments) {
    const VectorRows& rows = requests.front()->rows;
    std::vector<const float*> vectors;
    std::vector<std::size_t> capacities;
    std::vector<const std::function<bool(std::size_t)>*> accepts;
    for (const ScanRequest* request : requests) {
        vectors.push_back(request->vector);
        capacities.push_back(std::min(request->k, rows.rows));
        accepts.push_back(request->accept ? &request->accept : nullptr);
    }
    std::vector<TopK> found =
        rank_rows_shared(rows, segment_start(rows, segment, segments),
                         segment_start(rows, segment + 1, segments), vectors, capacities, accepts);
    for (std::size_t i = 0; i < requests.size(); ++i) requests[i]->best->merge(found[i]);
}

}  // namespace

std::size_t SharedScans::segment_count(const VectorRows& rows) const {
    const std::size_t work = rows.rows * rows.dimension / std::max<std::size_t>(segment_work_, 1);
    return std::clamp<std::size_t>(work, 1, MOST_SEGMENTS);
}

bool SharedScans::start(ScanRequest& request) {
    std::lock_guard lock(mutex_);
    if (!running_) {
        running_ = true;
        return true;
    }
    queued_.push_back(&request);
    return false;
}

void SharedScans::finish_alone() {
    std::lock_guard lock(mutex_);
    running_ = false;
    if (!queued_.empty()) changed_.notify_all();
}

Ranked SharedScans::wait(ScanRequest& request) {
    std::unique_lock lock(mutex_);
    while (!request.done) {
        changed_.wait(
            lock, [&] { return request.done || leaderless_ || (!running_ && !queued_.empty()); });
        if (request.done) break;
        if (leaderless_) {
            leaderless_ = false;
        } else {
            running_ = true;
        }
        lead(request, lock);
    }
    if (request.error) std::rethrow_exception(request.error);
    return std::move(*request.best).take_sorted();
}

void SharedScans::admit(std::size_t segments) {
    while (!queued_.empty() && rolling_.size() < QUERIES_PER_PASS) {
        ScanRequest* request = queued_.front();
        queued_.pop_front();
        try {
            request->best.emplace(std::min(request->k, request->rows.rows));
        } catch (...) {
            // Its caller gets the failure; the scan goes on for the others.
            request->error = std::current_exception();
            request->done = true;
            continue;
        }
        request->segments_left = segments;
        rolling_.push_back(request);
    }
}

void SharedScans::lead(ScanRequest& request, std::unique_lock<std::mutex>& lock) {
    const std::size_t segments = segment_count(request.rows);
    for (;;) {
        admit(segments);
        if (rolling_.empty()) {
            // Every admission failed: a waiter with a queued request leads next.
            running_ = false;
            segment_ = 0;
            changed_.notify_all();
            return;
        }
        const std::size_t segment = segment_;
        lock.unlock();
        // Only the leader changes rolling_ (under the lock, which hands it from one leader to
        // the next), so it is read here unlocked.
        std::exception_ptr error;
        try {
            scan_segment(rolling_, segment, segments);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        segment_ = (segment + 1) % segments;
        bool finished = false;
        for (ScanRequest* one : rolling_) {
            if (error) one->error = error;
            if (error || --one->segments_left == 0) one->done = finished = true;
        }
        if (!finished) continue;
        std::erase_if(rolling_, [](const ScanRequest* one) { return one->done; });
        if (rolling_.empty() && queued_.empty()) {
            running_ = false;
            segment_ = 0;
        }
        changed_.notify_all();
        if (request.done) {
            // Whoever waits next takes the scan over; this caller returns at once.
            leaderless_ = running_;
            return;
        }
    }
}

}  // namespace vorn::search
