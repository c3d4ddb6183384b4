#include "search/index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <exception>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "core/make_room.h"
#include "core/unicode_space.h"
#include "core/version.h"
#include "core/worker_pool.h"
#include "search/document_text.h"
#include "search/fusion.h"
#include "search/kept_positions.h"
#include "search/vector_search.h"

namespace vorn::search {
namespace {

struct ModelRow {
    VornModel model;
    std::string_view id;
    std::optional<std::size_t> dimension;
};

constexpr std::array<ModelRow, 3> MODELS = {{
    {VornModel::Minilm, "vorn-minilm", 384},
    {VornModel::Mediumlm, "vorn-mediumlm", 512},
    {VornModel::Custom, "custom", std::nullopt},
}};

const ModelRow& row_of(VornModel model) { return MODELS[static_cast<std::size_t>(model)]; }

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The position of the first NaN or infinite component, if any. The usual all-finite case is one
// integer maximum over the magnitudes' bits (which vectorises): infinities and NaNs have the
// largest.
std::optional<std::size_t> first_non_finite(std::span<const float> vector) {
    constexpr std::uint32_t MAGNITUDE = 0x7FFF'FFFF;
    constexpr std::uint32_t INFINITE = 0x7F80'0000;
    std::uint32_t largest = 0;
    for (const float x : vector) {
        largest = std::max(largest, std::bit_cast<std::uint32_t>(x) & MAGNITUDE);
    }
    if (largest < INFINITE) return std::nullopt;
    const auto found =
        std::find_if(vector.begin(), vector.end(), [](float x) { return !std::isfinite(x); });
    return static_cast<std::size_t>(found - vector.begin());
}

// Text bytes and metadata entries of a batch of documents.
std::pair<std::size_t, std::size_t> text_and_entries(std::span<const DocumentInfo> documents) {
    std::size_t chars = 0;
    std::size_t entries = 0;
    for (const DocumentInfo& document : documents) {
        chars += document.text.size();
        if (document.metadata) entries += document.metadata->size();
    }
    return {chars, entries};
}

// A batch converted from Python has each text allocated among its metadata maps. Once the texts
// are copied into the store and both are freed, most of those pages are wholly free, but the
// allocator keeps them with the process unless asked (about 400 B a document of 845 text bytes
// and three metadata entries). They are given back after each this many text bytes copied, so
// that the batch and its copy never stand in memory side by side, and the walk over the heap
// costs little beside the copying.
constexpr std::size_t TRIM_MIN_BYTES = std::size_t{16} << 20;

void give_back_free_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// A filtered query that selects at most 1 / FEW_ROWS_DIVISOR of the documents scores only those.
// Measured on 100,000 x 384 with scattered rows: gathering 10% took 0.3x the time of the full
// scan, 30% 0.85x, 50% 1.3x (each row read alone defeats the prefetcher).
constexpr std::size_t FEW_ROWS_DIVISOR = 4;

}  // namespace

std::string_view model_id(VornModel model) { return row_of(model).id; }

std::optional<VornModel> parse_model(std::string_view id) {
    for (const ModelRow& row : MODELS) {
        if (row.id == id) return row.model;
    }
    return std::nullopt;
}

std::optional<std::size_t> starting_dimension(VornModel model) { return row_of(model).dimension; }

Index::Index(std::string name, VornModel model)
    : name_(std::move(name)),
      model_(model),
      dimension_(starting_dimension(model)),
      created_at_(now_iso()),
      updated_at_(created_at_),
      version_(SDK_VERSION_NUMBER) {}

std::size_t Index::vector_count() const { return width_ > 0 ? vectors_.size() / width_ : 0; }

Result<void, IndexError> Index::check_vector(std::span<const float> vector) {
    if (vector.empty()) return Unexpected(IndexError::EmptyEmbedding{});
    // Stored rows have the dimension, or (restored with none fixed) their own width.
    if (vector_count() > 0 && vector.size() != width_) {
        return Unexpected(IndexError::EmbeddingLength{width_, vector.size()});
    }
    // The first vector of an index without vectors decides the dimension.
    dimension_ = vector.size();
    width_ = vector.size();
    return {};
}

void Index::store_vector(std::size_t position, std::span<const float> vector) {
    std::copy(vector.begin(), vector.end(), vectors_.begin() + position * vector.size());
}

Result<AddCounts, IndexError> Index::add_documents(std::vector<DocumentInfo> documents,
                                                   const VectorBatch* embeddings,
                                                   std::optional<bool> upsert, std::size_t* taken) {
    if (taken) *taken = 0;
    if (!embeddings) return Unexpected(IndexError::EmbeddingsMissing{});
    if (embeddings->size() != documents.size()) {
        return Unexpected(IndexError::EmbeddingCountMismatch{});
    }
    if (!documents.empty() && (!irregular_.empty() || vector_count() != documents_.size())) {
        return Unexpected(IndexError::NotAddable{});
    }
    // A NaN or infinite component would rank its document first for every query and could not
    // be read back from a container: the whole add is refused before anything is stored.
    for (std::size_t i = 0; i < documents.size(); ++i) {
        if (const std::optional<std::size_t> at = first_non_finite(embeddings->row(i))) {
            return Unexpected(IndexError::NonFiniteEmbedding{documents[i].id, *at});
        }
    }
    const bool replace = upsert.value_or(true);
    const std::size_t first_new = documents_.size();
    const auto [chars, pairs] = text_and_entries(documents);
    documents_.reserve(documents.size(), chars, pairs);
    if (documents.size() > 0) make_room(vectors_, documents.size() * embeddings->row(0).size());
    std::vector<std::size_t> replaced;
    std::vector<MetadataPair> entries;
    AddCounts counts;
    Result<void, IndexError> outcome;
    std::size_t copied = 0;  // text bytes copied since pages were last given back
    std::size_t i = 0;
    for (; i < documents.size(); ++i) {
        const std::span<const float> vector = embeddings->row(i);
        outcome = check_vector(vector);
        if (!outcome) break;
        // Each record is consumed as it is stored (its text copied into the store's buffer, its
        // metadata numbered by the value index), so that the batch is not held twice.
        DocumentInfo document = std::move(documents[i]);
        document.embedding.reset();
        if (copied += document.text.size(); copied >= TRIM_MIN_BYTES) {
            give_back_free_pages();
            copied = 0;
        }
        if (const std::optional<std::size_t> found = documents_.find(document.id); !found) {
            store_document(std::move(document), entries);
            vectors_.insert(vectors_.end(), vector.begin(), vector.end());
            ++counts.added;
        } else if (replace) {
            const std::size_t position = *found;
            if (const auto old = documents_.metadata(position)) values_.erase(position, *old);
            entries.clear();
            if (document.metadata) values_.insert(position, *document.metadata, entries);
            documents_.replace(position, document.text, document.metadata ? &entries : nullptr);
            store_vector(position, vector);
            if (position < first_new) replaced.push_back(position);
            ++counts.updated;
        }
    }
    // The freed records leave whole pages free before the keyword side tokenizes, the peak.
    if (chars >= TRIM_MIN_BYTES) give_back_free_pages();
    // The keyword side follows every stored change, also those made before a failure.
    std::sort(replaced.begin(), replaced.end());
    replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
    keywords_.update(
        documents_.size(), [this](std::size_t position) { return collected_text(position); },
        replaced, first_new);
    // And so do the tokenized batches, freed part by part as the postings are built.
    if (chars >= TRIM_MIN_BYTES) give_back_free_pages();
    if (taken) *taken = i;
    if (!outcome) return Unexpected(std::move(outcome.error()));
    updated_at_ = now_iso();
    return counts;
}

std::vector<std::size_t> Index::positions_of(std::span<const std::string> ids) const {
    std::vector<std::size_t> found;
    if (documents_.repeats_ids()) {
        // An id may stand at several positions: look at every document.
        const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
        for (std::size_t position = 0; position < documents_.size(); ++position) {
            if (wanted.contains(documents_.id(position))) found.push_back(position);
        }
        return found;
    }
    for (const std::string& id : ids) {
        if (const std::optional<std::size_t> at = documents_.find(id)) found.push_back(*at);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::size_t Index::delete_documents(std::span<const std::string> ids) {
    const std::vector<std::size_t> removed = positions_of(ids);
    if (removed.empty()) return 0;

    // Compact the vectors in one pass, keeping the order of those that stay.
    const std::size_t width = width_;
    const bool has_vectors = vector_count() == documents_.size();
    const bool has_irregular = irregular_.size() == documents_.size();
    const std::size_t kept =
        move_kept_down(documents_.size(), removed, [&](std::size_t from, std::size_t to) {
            if (has_vectors) {
                std::copy_n(vectors_.begin() + from * width, width, vectors_.begin() + to * width);
            }
            if (has_irregular) irregular_[to] = std::move(irregular_[from]);
        });
    if (has_vectors) vectors_.resize(kept * width);
    if (has_irregular) irregular_.resize(kept);
    documents_.remove(removed);
    keywords_.remove(removed);
    values_.remove(removed);
    updated_at_ = now_iso();
    return removed.size();
}

std::optional<Metadata> Index::metadata_at(std::size_t position) const {
    const std::optional<std::span<const MetadataPair>> pairs = documents_.metadata(position);
    if (!pairs) return std::nullopt;
    // The pairs are in key order: each entry goes at the end of the map.
    Metadata metadata;
    for (const MetadataPair pair : *pairs) {
        metadata.emplace_hint(metadata.end(), values_.field_name(pair.field),
                              values_.value_text(pair));
    }
    return metadata;
}

DocumentInfo Index::document_at(std::size_t position) const {
    const Vector* carried = documents_.carried_embedding(position);
    return DocumentInfo{
        .id = std::string(documents_.id(position)),
        .text = std::string(documents_.text(position)),
        .metadata = metadata_at(position),
        .embedding = carried ? std::optional<Vector>(*carried) : std::nullopt,
    };
}

std::string Index::collected_text(std::size_t position) const {
    std::string collected(trim_white_space(documents_.text(position)));
    if (const std::optional<std::span<const MetadataPair>> pairs = documents_.metadata(position)) {
        for (const MetadataPair pair : *pairs) {
            append_metadata_entry(collected, values_.field_name(pair.field),
                                  values_.value_text(pair));
        }
    }
    return collected;
}

bool Index::metadata_matches(const MetadataFilter& filter, std::size_t position) const {
    const std::optional<std::span<const MetadataPair>> pairs = documents_.metadata(position);
    if (!pairs) return matches(filter, std::nullopt);
    return matches(filter, [&](std::string_view field) -> std::optional<std::string_view> {
        const std::optional<std::uint32_t> id = values_.field_id(field);
        if (!id) return std::nullopt;
        for (const MetadataPair pair : *pairs) {
            if (pair.field == *id) return values_.value_text(pair);
        }
        return std::nullopt;
    });
}

void Index::store_document(DocumentInfo document, std::vector<MetadataPair>& entries) {
    entries.clear();
    if (document.metadata) values_.insert(documents_.size(), *document.metadata, entries);
    documents_.push_back(std::move(document.id), document.text,
                         document.metadata ? &entries : nullptr, std::move(document.embedding));
}

void Index::index_keywords() {
    if (documents_.empty()) return;
    keywords_.assign(documents_.size(),
                     [this](std::size_t position) { return collected_text(position); });
}

std::vector<DocumentInfo> Index::get_documents(
    const std::optional<std::vector<std::string>>& ids) const {
    std::vector<DocumentInfo> copies;
    if (!ids) {
        copies.reserve(documents_.size());
        for (std::size_t position = 0; position < documents_.size(); ++position) {
            copies.push_back(document_at(position));
        }
        return copies;
    }
    const std::vector<std::size_t> wanted = positions_of(*ids);
    copies.reserve(wanted.size());
    for (std::size_t position : wanted) copies.push_back(document_at(position));
    return copies;
}

void Index::clear() {
    documents_.clear();
    vectors_.clear();
    irregular_.clear();
    keywords_.clear();
    values_.clear();
    updated_at_ = now_iso();
}

IndexInfo Index::get_info() const {
    return IndexInfo{
        .id = name_,
        .name = name_,
        .version = version_,
        .status = IndexStatus::Ready,
        .doc_count = documents_.size(),
        .created_at = created_at_,
        .updated_at = updated_at_,
        .model = ModelRef{std::string(model_id(model_)), std::string(SDK_VERSION_NUMBER)},
    };
}

Result<void, IndexError> Index::check_query_vector(
    const std::optional<std::span<const float>>& embedding) const {
    if (!embedding) return Unexpected(IndexError::QueryEmbeddingMissing{});
    if (embedding->empty()) return Unexpected(IndexError::EmptyEmbedding{});
    if (!dimension_) return Unexpected(IndexError::DimensionUnset{});
    if (embedding->size() != *dimension_) {
        return Unexpected(IndexError::QueryEmbeddingLength{*dimension_, embedding->size()});
    }
    if (const std::optional<std::size_t> at = first_non_finite(*embedding)) {
        return Unexpected(IndexError::NonFiniteQueryEmbedding{*at});
    }
    return {};
}

// A query's filter, compiled once against the value index.
struct Index::QueryFilter {
    const MetadataFilter& filter;
    FilterRows selected;
    const Index& index;
    // Few rows selected: score only those instead of testing every candidate.
    bool few = false;

    // Whether a selected position passes the conditions the index could not answer.
    bool passes_rest(std::size_t position) const {
        return selected.exact || index.metadata_matches(filter, position);
    }
    bool accepts(std::size_t position) const {
        return selected.rows.contains(position) && passes_rest(position);
    }
    // The test each plan still asks of a candidate: none when the selection is exact and
    // only selected rows are scored.
    std::function<bool(std::size_t)> remaining_test() const {
        if (!few) return [this](std::size_t position) { return accepts(position); };
        if (selected.exact) return nullptr;
        return [this](std::size_t position) { return passes_rest(position); };
    }
};

Ranked Index::vector_side(std::span<const float> query, std::size_t count,
                          const QueryFilter* filter) const {
    if (!irregular_.empty()) {
        std::function<bool(std::size_t)> accept;
        if (filter) accept = [filter](std::size_t position) { return filter->accepts(position); };
        return embedding_search(irregular_, query, count, accept);
    }
    std::function<bool(std::size_t)> test;
    if (filter) test = filter->remaining_test();
    const VectorRows rows{vectors_.data(), vector_count(), width_};
    if (filter && filter->few) {
        const std::vector<std::uint32_t> listed = filter->selected.rows.members();
        return embedding_search(rows, listed, query.data(), count, test);
    }
    return embedding_search(rows, query.data(), count, test);
}

Ranked Index::keyword_side(std::string_view text, std::size_t count,
                           const QueryFilter* filter) const {
    if (!filter) return keywords_.search(text, count);
    return keywords_.search(text, count, filter->remaining_test(),
                            filter->few ? &filter->selected.rows : nullptr);
}

Result<Index::QueryPlan, IndexError> Index::plan_query(const QueryParams& params) const {
    QueryPlan plan;
    const std::size_t n = documents_.size();
    if (n == 0) return plan;
    const float alpha = params.alpha;
    plan.candidates = params.top_k;
    if (alpha > 0) {
        if (alpha < 1) {
            const std::size_t doubled = params.top_k > std::numeric_limits<std::size_t>::max() / 2
                                            ? std::numeric_limits<std::size_t>::max()
                                            : 2 * params.top_k;
            plan.candidates = std::min(doubled, n);
        }
        if (stored_vectors() > 0) {
            if (auto checked = check_query_vector(params.embedding); !checked) {
                return Unexpected(std::move(checked.error()));
            }
            plan.use_vectors = true;
        }
    }
    // A NaN alpha is neither below 1 nor above 0: both sides stay empty.
    plan.use_keywords = alpha < 1;
    return plan;
}

void Index::compile_filter(const QueryParams& params, const QueryPlan& plan,
                           std::optional<QueryFilter>& out) const {
    if (!params.filter || !(plan.use_vectors || plan.use_keywords)) return;
    const std::size_t n = documents_.size();
    out.emplace(QueryFilter{*params.filter, values_.select(*params.filter, n), *this});
    out->few = out->selected.rows.count() <= n / FEW_ROWS_DIVISOR;
}

void Index::fuse_into(SearchResult& result, const QueryParams& params, Ranked by_vector,
                      Ranked by_keyword) const {
    if (documents_.empty()) return;
    const float alpha = params.alpha;
    Ranked fused;
    if (alpha <= 0) {
        const NamedList keyword{"keyword", std::move(by_keyword)};
        fused = reciprocal_rank_fusion({}, {&keyword, 1}, params.top_k, RRF_K, alpha);
    } else if (alpha >= 1) {
        const NamedList vector{"embedding", std::move(by_vector)};
        fused = reciprocal_rank_fusion({&vector, 1}, {}, params.top_k, RRF_K, alpha);
    } else {
        fused =
            reciprocal_rank_fusion_hybrid_union(by_vector, by_keyword, params.top_k, RRF_K, alpha);
    }
    result.docs.reserve(fused.size());
    for (const Scored& hit : fused) {
        DocumentInfo document = document_at(hit.position);
        result.docs.push_back({std::move(document.id), std::move(document.text),
                               std::move(document.metadata), std::move(document.embedding),
                               hit.score});
    }
}

namespace {

std::uint64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Ends a lone scan of the shared scans once: as soon as it is done, so that the queries queued
// meanwhile go on; or, when it failed or never ran (the keyword side threw first), with the query.
class LoneScan {
  public:
    explicit LoneScan(SharedScans* scans) : scans_(scans) {}
    ~LoneScan() { finish(); }
    LoneScan(const LoneScan&) = delete;
    LoneScan& operator=(const LoneScan&) = delete;

    void finish() {
        if (scans_) std::exchange(scans_, nullptr)->finish_alone();
    }

  private:
    SharedScans* scans_;
};

}  // namespace

bool Index::shares_scans(const QueryFilter* filter) const {
    // A query with few rows selected reads only those; and a caller inside the pool must not
    // wait for a scan whose tasks it may be holding up.
    return irregular_.empty() && !(filter && filter->few) && !inside_pool();
}

Result<SearchResult, IndexError> Index::query(const QueryParams& params) const {
    const auto start = std::chrono::steady_clock::now();
    auto plan = plan_query(params);
    if (!plan) return Unexpected(std::move(plan.error()));

    std::optional<QueryFilter> filter;
    compile_filter(params, *plan, filter);
    const QueryFilter* const filtered = filter ? &*filter : nullptr;
    Ranked by_vector, by_keyword;
    const auto keyword_task = [&] {
        by_keyword = keyword_side(params.text, plan->candidates, filtered);
    };
    ScanRequest request;
    const bool shared = plan->use_vectors && shares_scans(filtered);
    if (shared) {
        request.rows = VectorRows{vectors_.data(), vector_count(), width_};
        request.vector = params.embedding->data();
        request.k = plan->candidates;
        if (filtered) request.accept = filtered->remaining_test();
    }
    const bool alone = !shared || scans_.start(request);
    LoneScan lone(shared && alone ? &scans_ : nullptr);
    const auto vector_task = [&] {
        by_vector = vector_side(*params.embedding, plan->candidates, filtered);
        lone.finish();
    };
    if (!alone) {
        // Another scan runs: this query's keywords are ranked while it waits for its rows. The
        // request stays queued until served, so the wait comes first even if the keywords fail.
        std::exception_ptr keyword_error;
        try {
            if (plan->use_keywords) keyword_task();
        } catch (...) {
            keyword_error = std::current_exception();
        }
        by_vector = scans_.wait(request);
        if (keyword_error) std::rethrow_exception(keyword_error);
    } else if (plan->use_vectors && plan->use_keywords) {
        fork_join(vector_task, keyword_task);
    } else if (plan->use_vectors) {
        vector_task();
    } else if (plan->use_keywords) {
        keyword_task();
    }

    SearchResult result;
    result.query = params.text;
    result.index_name = name_;
    fuse_into(result, params, std::move(by_vector), std::move(by_keyword));
    result.time_taken_ms = milliseconds_since(start);
    return result;
}

void Index::vector_side_many(std::span<const QueryParams> queries, std::span<const QueryPlan> plans,
                             std::span<const QueryFilter* const> filters,
                             std::span<Ranked> out) const {
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (plans[i].use_vectors) pending.push_back(i);
    }
    if (!irregular_.empty()) {
        for (const std::size_t i : pending) {
            out[i] = vector_side(*queries[i].embedding, plans[i].candidates, filters[i]);
        }
        return;
    }
    const VectorRows rows{vectors_.data(), vector_count(), width_};
    // Queries with the same candidate count and filter share their passes over the vectors.
    while (!pending.empty()) {
        const std::size_t lead = pending.front();
        const std::size_t count = plans[lead].candidates;
        const QueryFilter* filter = filters[lead];
        std::vector<std::size_t> group, rest;
        std::vector<const float*> vectors;
        for (const std::size_t i : pending) {
            if (plans[i].candidates == count && filters[i] == filter) {
                group.push_back(i);
                vectors.push_back(queries[i].embedding->data());
            } else {
                rest.push_back(i);
            }
        }
        std::function<bool(std::size_t)> test;
        if (filter) test = filter->remaining_test();
        std::vector<Ranked> ranked;
        if (filter && filter->few) {
            const std::vector<std::uint32_t> listed = filter->selected.rows.members();
            ranked = embedding_search_many(rows, listed, vectors, count, test);
        } else {
            ranked = embedding_search_many(rows, vectors, count, test);
        }
        for (std::size_t g = 0; g < group.size(); ++g) out[group[g]] = std::move(ranked[g]);
        pending = std::move(rest);
    }
}

Result<std::vector<SearchResult>, BatchQueryError> Index::query_batch(
    std::span<const QueryParams> queries) const {
    const auto start = std::chrono::steady_clock::now();
    std::vector<QueryPlan> plans;
    plans.reserve(queries.size());
    bool any_keywords = false;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        auto plan = plan_query(queries[i]);
        if (!plan) return Unexpected(BatchQueryError{i, std::move(plan.error())});
        any_keywords |= plan->use_keywords;
        plans.push_back(*plan);
    }
    // Each filter is compiled once, for the first query that needs it; the queries that share it
    // share its compiled form (whose tests point into it, so it stays in place).
    std::vector<std::optional<QueryFilter>> compiled(queries.size());
    std::vector<const QueryFilter*> filters(queries.size(), nullptr);
    std::unordered_map<const MetadataFilter*, const QueryFilter*> compiled_for;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (const auto known = compiled_for.find(queries[i].filter); known != compiled_for.end()) {
            filters[i] = known->second;
            continue;
        }
        compile_filter(queries[i], plans[i], compiled[i]);
        if (compiled[i]) filters[i] = compiled_for[queries[i].filter] = &*compiled[i];
    }

    std::vector<Ranked> by_vector(queries.size()), by_keyword(queries.size());
    const auto vector_task = [&] { vector_side_many(queries, plans, filters, by_vector); };
    const auto keyword_task = [&] {
        parallel_for(queries.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (!plans[i].use_keywords) continue;
                by_keyword[i] = keyword_side(queries[i].text, plans[i].candidates, filters[i]);
            }
        });
    };
    if (any_keywords) {
        fork_join(vector_task, keyword_task);
    } else {
        vector_task();
    }

    std::vector<SearchResult> results(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        results[i].query = queries[i].text;
        results[i].index_name = name_;
        fuse_into(results[i], queries[i], std::move(by_vector[i]), std::move(by_keyword[i]));
    }
    // The queries ran together: each is credited with the time of the whole batch.
    const std::uint64_t taken = milliseconds_since(start);
    for (SearchResult& result : results) result.time_taken_ms = taken;
    return results;
}

persist::SerializedIndex Index::serialize() const {
    persist::SerializedIndex record{
        .name = name_,
        .version = version_,
        .model = ModelRef{std::string(model_id(model_)), std::string(SDK_VERSION_NUMBER)},
        .dimension = 0,
        .embeddings = {},
        .doc_ids = {},
    };
    if (!irregular_.empty()) {
        for (const Vector& vector : irregular_) {
            std::copy(vector.begin(), vector.end(),
                      record.embeddings.append_rows(1, vector.size()));
        }
    } else if (const std::size_t rows = vector_count(); rows > 0) {
        std::copy(vectors_.begin(), vectors_.end(), record.embeddings.append_rows(rows, width_));
    }
    if (dimension_) {
        record.dimension = *dimension_;
    } else if (record.embeddings.size() > 0) {
        record.dimension = record.embeddings.row(0).size();
    }
    record.doc_ids.reserve(documents_.size());
    for (std::size_t position = 0; position < documents_.size(); ++position) {
        record.doc_ids.emplace_back(documents_.id(position));
    }
    return record;
}

Result<void, IndexError> Index::deserialize(persist::SerializedIndex record,
                                            std::vector<DocumentInfo> documents) {
    if (is_blank(record.name)) return Unexpected(IndexError::BlankName{});
    const std::size_t ids = record.doc_ids.size();
    if (record.embeddings.size() != 0 && record.embeddings.size() != ids) {
        return Unexpected(IndexError::RecordEmbeddingCount{});
    }
    if (documents.size() != ids) return Unexpected(IndexError::RecordDocumentCount{});
    const std::optional<VornModel> model = parse_model(record.model.id);
    if (!model) return Unexpected(IndexError::UnknownModel{record.model.id});

    std::unordered_map<std::string_view, std::size_t> given;
    given.reserve(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string& id = documents[i].id;
        if (is_blank(id)) return Unexpected(IndexError::BlankDocumentId{});
        if (!given.try_emplace(id, i).second) {
            return Unexpected(IndexError::DuplicateDocumentId{id});
        }
    }
    std::vector<std::size_t> source(ids);
    for (std::size_t k = 0; k < ids; ++k) {
        const auto found = given.find(record.doc_ids[k]);
        if (found == given.end()) {
            return Unexpected(IndexError::MissingDocument{record.doc_ids[k]});
        }
        source[k] = found->second;
    }
    // Each document moves to its place the first time its id comes up (the table's keys are
    // not needed any more); a repeated id gets a copy of the one already placed.
    std::vector<DocumentInfo> ordered;
    ordered.reserve(ids);
    std::vector<std::size_t> placed_at(documents.size(), ids);
    for (std::size_t k = 0; k < ids; ++k) {
        std::size_t& placed = placed_at[source[k]];
        if (placed == ids) {
            placed = k;
            ordered.push_back(std::move(documents[source[k]]));
        } else {
            ordered.push_back(ordered[placed]);
        }
    }

    // The new contents are built aside and swapped in at the end, so that nothing (not even an
    // allocation failure) leaves a half-restored index behind.
    Index restored(record.name, *model);
    restored.version_ = is_blank(record.version) ? version_ : record.version;
    restored.dimension_.reset();
    if (record.dimension > 0) restored.dimension_ = record.dimension;
    const auto [chars, pairs] = text_and_entries(ordered);
    restored.documents_.reserve(ordered.size(), chars, pairs);
    std::vector<MetadataPair> entries;
    for (DocumentInfo& document : ordered) restored.store_document(std::move(document), entries);
    ordered = std::vector<DocumentInfo>();
    restored.store_restored_vectors(std::move(record.embeddings), record.dimension);
    restored.index_keywords();
    restored.created_at_ = created_at_;
    *this = std::move(restored);
    return {};
}

Result<void, IndexError> Index::restore_hosted(persist::SerializedIndex record,
                                               std::vector<DocumentInfo> documents) {
    if (!parse_model(record.model.id)) record.model.id = model_id(VornModel::Custom);
    return deserialize(std::move(record), std::move(documents));
}

void Index::store_restored_vectors(VectorBatch&& vectors, std::uint64_t dimension) {
    vectors_.clear();
    irregular_.clear();
    width_ = 0;
    const std::size_t rows = vectors.size();
    if (rows == 0) return;
    const std::size_t width = vectors.row(0).size();
    bool matrix = width > 0 && (dimension == 0 || dimension == width);
    for (std::size_t i = 1; matrix && i < rows; ++i) matrix = vectors.row(i).size() == width;
    if (!matrix) {
        irregular_.reserve(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            const std::span<const float> row = vectors.row(i);
            irregular_.emplace_back(row.begin(), row.end());
        }
        return;
    }
    // The rows of a batch lie back to back: a batch's own buffer becomes the matrix as it is.
    if (std::optional<std::vector<float, HugePageAllocator<float>>> values =
            vectors.take_values()) {
        vectors_ = std::move(*values);
    } else {
        const float* first = vectors.row(0).data();
        vectors_.assign(first, first + rows * width);
    }
    width_ = width;
}

persist::SavedIndexView Index::saved_view() const {
    persist::SavedIndexView view{
        .name = name_,
        .model = model_id(model_),
        .version = version_,
        .created_at = created_at_,
        .updated_at = updated_at_,
        .dimension = dimension_.value_or(0),
        .documents = {documents_.size(),
                      [this](std::size_t position) { return document_at(position); }},
        .layout = persist::VectorLayout::None,
        .width = 0,
        .matrix = {},
        .irregular = {},
    };
    if (!irregular_.empty()) {
        view.layout = persist::VectorLayout::PerDocument;
        view.irregular = irregular_;
    } else if (vector_count() > 0) {
        view.layout = persist::VectorLayout::Matrix;
        view.width = width_;
        view.matrix = {vectors_.data(), vectors_.size()};
    }
    return view;
}

Index Index::assemble(persist::SavedIndex saved, VornModel model) {
    Index index(std::move(saved.name), model);
    index.version_ = std::move(saved.version);
    index.created_at_ = std::move(saved.created_at);
    index.updated_at_ = std::move(saved.updated_at);
    index.dimension_.reset();
    if (saved.dimension > 0) index.dimension_ = saved.dimension;
    const auto [chars, pairs] = text_and_entries(saved.documents);
    index.documents_.reserve(saved.documents.size(), chars, pairs);
    std::vector<MetadataPair> entries;
    for (DocumentInfo& document : saved.documents) {
        index.store_document(std::move(document), entries);
    }
    saved.documents = std::vector<DocumentInfo>();
    index.vectors_ = std::move(saved.matrix);
    index.width_ = saved.width;
    index.irregular_ = std::move(saved.irregular);
    return index;
}

Result<Index, IndexError> Index::from_saved(persist::SavedIndex saved) {
    const std::optional<VornModel> model = parse_model(saved.model);
    if (!model) return Unexpected(IndexError::UnknownModel{std::move(saved.model)});
    Index index = assemble(std::move(saved), *model);
    index.index_keywords();
    return index;
}

Result<Index, persist::SavedIndexError> Index::load(const std::string& path) {
    std::optional<VornModel> model;
    KeywordIndex keywords;
    auto saved = persist::load_index(path, [&](const persist::SavedIndex& head) {
        model = parse_model(head.model);
        if (model && !head.documents.empty()) keywords.assign(head.documents);
    });
    if (!saved) return Unexpected(std::move(saved.error()));
    if (!model) {
        return Unexpected(persist::SavedIndexError(persist::SavedIndexError::Invalid{
            IndexError(IndexError::UnknownModel{saved->model}).display()}));
    }
    Index index = assemble(std::move(*saved), *model);
    index.keywords_ = std::move(keywords);
    return index;
}

}  // namespace vorn::search
