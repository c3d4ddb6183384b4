// Concurrent queries sharing their scans get exactly what each gets alone.
#include "search/shared_scan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/vector_batch.h"
#include "search/filter.h"
#include "search/index.h"
#include "search/vector_search.h"
#include "test_seed.h"

namespace vorn::search {
namespace {

using C = FilterCondition;

// THREADS sets the number of threads on_threads starts and the latch count. It also multiplies
// PER_THREAD to size the query lists, giving each thread its own block of queries.
constexpr int THREADS = 8;

// Runs body(thread) on THREADS threads, started together.
void on_threads(const std::function<void(int)>& body) {
    // No thread passes arrive_and_wait until all THREADS have been created and arrived, so their
    // requests overlap on the shared scans.
    std::latch ready(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // body and the latch are captured by reference and t by value; the references stay valid
        // because every thread is joined before this function returns.
        threads.emplace_back([&, t] {
            ready.arrive_and_wait();
            body(t);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

void expect_same(const Ranked& found, const Ranked& expected, const std::string& what) {
    // The sizes are checked with ASSERT first so the loop never reads past the shorter list.
    // Scores are compared as bit patterns, so they must match exactly: 0.0f and -0.0f count as
    // different.
    ASSERT_EQ(found.size(), expected.size()) << what;
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].position, expected[i].position) << what << " rank " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(found[i].score),
                  std::bit_cast<std::uint32_t>(expected[i].score))
            << what << " rank " << i;
    }
}

// Requests made straight on the scans, with segments small enough that queries join a rolling
// scan part way through.
TEST(SharedScans, RequestsJoiningMidScanRankAsAlone) {
    // The seed is printed, so the data of a failing run can be replayed with VORN_TEST_SEED; the
    // thread interleaving itself cannot be.
    std::mt19937_64 random(testing::test_seed("SharedScans"));
    // 3000 rows of 8 floats; 40 queries on each of the 8 threads gives 320 queries.
    constexpr std::size_t ROWS = 3000, DIMENSION = 8, PER_THREAD = 40;
    std::normal_distribution<float> normal;
    std::vector<float> matrix(ROWS * DIMENSION);
    for (float& x : matrix) x = normal(random);
    const VectorRows rows{matrix.data(), ROWS, DIMENSION};
    // Twelve segments of 250 rows.
    SharedScans scans(250 * DIMENSION);

    // Each query holds its inputs and the ranking embedding_search gives when it runs alone,
    // computed before any thread starts.
    struct Query {
        std::vector<float> vector;
        std::size_t k;
        std::function<bool(std::size_t)> accept;
        Ranked expected;
    };
    std::vector<Query> queries(THREADS * PER_THREAD);
    for (Query& query : queries) {
        query.vector.resize(DIMENSION);
        for (float& x : query.vector) x = normal(random);
        // k ranges over 0 to 40 inclusive, so a request for no results is covered too.
        query.k = std::uniform_int_distribution<std::size_t>(0, 40)(random);
        // random() % 4 gives 0 to 3: zero leaves accept empty, so there is no filter; 1, 2 or 3
        // keep every second, third or fourth position. For example, every = 2 keeps positions 0,
        // 3, 6 and so on.
        if (const std::size_t every = random() % 4) {
            query.accept = [every](std::size_t position) { return position % (every + 1) == 0; };
        }
        query.expected = embedding_search(rows, query.vector.data(), query.k, query.accept);
    }

    std::vector<Ranked> found(queries.size());
    on_threads([&](int thread) {
        // Thread t takes queries t * 40 up to (t + 1) * 40; thread 2, for instance, takes 80 to
        // 119.
        for (std::size_t i = thread * PER_THREAD; i < (thread + 1) * PER_THREAD; ++i) {
            const Query& query = queries[i];
            ScanRequest request;
            request.rows = rows;
            request.vector = query.vector.data();
            request.k = query.k;
            request.accept = query.accept;
            // When start returns true, this caller computes its own ranking with embedding_search
            // and must then call finish_alone. Otherwise wait returns the ranking from the shared
            // scan the request joined.
            if (scans.start(request)) {
                found[i] = embedding_search(rows, query.vector.data(), query.k, query.accept);
                scans.finish_alone();
            } else {
                found[i] = scans.wait(request);
            }
        }
    });
    // Results are checked only after all threads have joined, and checking stops at the first
    // failing query to keep the output short.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        expect_same(found[i], queries[i].expected, "query " + std::to_string(i));
        if (HasFailure()) return;
    }
}

// Queries of every kind on one index from many threads: selective and broad filters, vector-only,
// hybrid and keyword-only, several top_k, and some refused (a vector of the wrong length).
TEST(SharedScans, ConcurrentIndexQueriesEqualLoneOnes) {
    std::mt19937_64 random(testing::test_seed("SharedScans"));
    // 20,000 documents of 16 dimensions; 30 queries on each of the 8 threads gives 240 queries.
    constexpr std::size_t DOCUMENTS = 20000, DIMENSION = 16, PER_THREAD = 30;
    const char* const words[] = {"river", "stone", "apple", "light", "cloud", "field"};
    std::normal_distribution<float> normal;

    Index index("shared", VornModel::Custom);
    std::vector<DocumentInfo> documents;
    VectorBatch vectors;
    for (std::size_t i = 0; i < DOCUMENTS; ++i) {
        std::string id = "d";
        id += std::to_string(i);
        std::string text = words[random() % 6];
        text += ' ';
        text += words[random() % 6];
        std::string category = "c";
        // Categories cycle c0 to c9 by i % 10, so c3 holds exactly 2,000 documents, the tenth the
        // selective filter keeps.
        category += std::to_string(i % 10);
        documents.push_back({std::move(id), std::move(text), Metadata{{"cat", category}}, {}});
        // append_rows returns the new row, which is filled in place, so vector rows are added in
        // document order.
        float* row = vectors.append_rows(1, DIMENSION);
        for (std::size_t d = 0; d < DIMENSION; ++d) row[d] = normal(random);
    }
    ASSERT_TRUE(index.add_documents(std::move(documents), &vectors, std::nullopt));

    // Selective (a tenth: its rows alone are scored) and broad (nine tenths: tested in the scan).
    const MetadataFilter selective(MetadataFilter::Condition{"cat", {C::Eq{"c3"}}});
    const MetadataFilter broad(MetadataFilter::Condition{"cat", {C::Ne{"c3"}}});
    // nullptr stands for a query with no filter.
    const MetadataFilter* const filters[] = {nullptr, &selective, &broad};
    const float alphas[] = {0.0f, 0.5f, 1.0f};
    const std::size_t top_ks[] = {1, 5, 20};

    struct Query {
        std::string text;
        std::vector<float> vector;
        std::size_t top_k;
        const MetadataFilter* filter;
        float alpha;
        // Empty when the query is refused.
        std::optional<SearchResult> expected;

        // params returns a span over vector and the filter pointer rather than copies, so the
        // Query must outlive the params; queries is never resized after creation, so its elements
        // stay put.
        QueryParams params() const {
            return {text, top_k, std::span<const float>(vector), filter, alpha};
        }
    };
    std::vector<Query> queries(THREADS * PER_THREAD);
    for (Query& query : queries) {
        query.text = words[random() % 6];
        // One draw in ten gives a vector of DIMENSION + 1 floats, which index.query refuses.
        query.vector.resize(random() % 10 ? DIMENSION : DIMENSION + 1);
        for (float& x : query.vector) x = normal(random);
        query.top_k = top_ks[random() % 3];
        query.filter = filters[random() % 3];
        query.alpha = alphas[random() % 3];
        // The expected results come from one query at a time before any thread starts; a refused
        // query leaves expected empty.
        if (auto alone = index.query(query.params())) query.expected = std::move(*alone);
    }

    std::vector<std::optional<SearchResult>> found(queries.size());
    on_threads([&](int thread) {
        for (std::size_t i = thread * PER_THREAD; i < (thread + 1) * PER_THREAD; ++i) {
            // All threads query the same index at once; a refused query leaves found[i] empty.
            if (auto result = index.query(queries[i].params())) found[i] = std::move(*result);
        }
    });
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const std::string what = "query " + std::to_string(i);
        // A query must be refused concurrently exactly when it was refused alone.
        ASSERT_EQ(found[i].has_value(), queries[i].expected.has_value()) << what;
        if (!found[i]) continue;
        const auto& docs = found[i]->docs;
        const auto& expected = queries[i].expected->docs;
        ASSERT_EQ(docs.size(), expected.size()) << what;
        for (std::size_t r = 0; r < docs.size(); ++r) {
            EXPECT_EQ(docs[r].id, expected[r].id) << what << " rank " << r;
            // As in expect_same, scores must be equal bit for bit, not merely close.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(docs[r].score),
                      std::bit_cast<std::uint32_t>(expected[r].score))
                << what << " rank " << r;
        }
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace vorn::search
