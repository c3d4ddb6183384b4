#include "search/keyword_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/make_room.h"
#include "core/unicode_space.h"
#include "core/worker_pool.h"
#include "search/document_text.h"
#include "search/rank_heap.h"
#include "text/tokenizer.h"

namespace vorn::search {
namespace {

constexpr float K1 = 1.2f;
constexpr float B = 0.75f;
// The average length when there is none (no documents, or none with a token).
constexpr float DEFAULT_AVERAGE_LENGTH = 256.0f;

constexpr std::uint32_t NO_SLOT = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t DEAD = std::numeric_limits<std::uint32_t>::max();
// The term of a stop word, which has none.
constexpr std::uint32_t NO_TERM = std::numeric_limits<std::uint32_t>::max();
// The new number of something a compaction removes.
constexpr std::uint32_t DROPPED = std::numeric_limits<std::uint32_t>::max();

// Below this many documents an assign tokenizes on the calling thread.
constexpr std::size_t PARALLEL_MIN_DOCUMENTS = 512;
// Each slice of a parallel assign merges its own term dictionary into the shared one under a
// lock, one insertion per distinct term of the slice: a few slices per thread balance the load
// and keep the merges few.
constexpr std::size_t MIN_SLICE_DOCUMENTS = 256;
constexpr std::size_t SLICES_PER_THREAD = 4;

// Queries whose postings are fewer than the slots / SPARSE_RATIO remember the slots they touch
// instead of scanning every slot afterwards.
constexpr std::size_t SPARSE_RATIO = 4;

// idf(t) = ln(1 + (N - df + 0.5) / (df + 0.5)): positive for every df <= N, so every contribution
// to a score is positive and a document lacking a term adds nothing.
float inverse_document_frequency(std::size_t documents, std::uint32_t df) {
    const float n = static_cast<float>(documents);
    const float d = static_cast<float>(df);
    return std::log(1.0f + (n - d + 0.5f) / (d + 0.5f));
}

// Sorts the term ids of a document's tokens into its distinct `terms` with their `counts`;
// returns the number of tokens.
std::uint32_t count_ids(std::vector<std::uint32_t>& ids, std::vector<std::uint32_t>& terms,
                        std::vector<std::uint32_t>& counts) {
    std::sort(ids.begin(), ids.end());
    terms.clear();
    counts.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0 && ids[i] == ids[i - 1]) {
            ++counts.back();
        } else {
            terms.push_back(ids[i]);
            counts.push_back(1);
        }
    }
    return static_cast<std::uint32_t>(ids.size());
}

// Tokens of `text` as distinct term ids (`terms`) with their `counts`; returns the number of
// tokens. `intern` maps a token to its term id.
template <class Intern>
std::uint32_t count_tokens(std::string_view text, std::vector<std::string>& tokens,
                           std::vector<std::uint32_t>& ids, std::vector<std::uint32_t>& terms,
                           std::vector<std::uint32_t>& counts, Intern&& intern) {
    tokens.clear();
    text::tokenize_into(text, tokens);
    ids.clear();
    for (std::string& token : tokens) ids.push_back(intern(std::move(token)));
    return count_ids(ids, terms, counts);
}

// A per-thread score buffer over the slots, all zeros between queries. The scores of a query's
// documents are accumulated into it; `touched` lists them when the query is sparse.
struct Scratch {
    std::vector<float> scores;
    std::vector<std::uint32_t> touched;
    bool busy = false;
};

Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Lends the thread's buffer for one query and leaves it zeroed; a query nested in an accept
// callback on the same thread gets a buffer of its own.
class ScratchLease {
  public:
    ScratchLease(std::size_t slots, bool sparse)
        : scratch_(thread_scratch().busy ? own_ : thread_scratch()),
          slots_(slots),
          sparse_(sparse) {
        if (scratch_.scores.size() < slots) scratch_.scores.resize(slots);
        scratch_.busy = true;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() {
        if (sparse_) {
            for (const std::uint32_t slot : scratch_.touched) scratch_.scores[slot] = 0.0f;
        } else {
            std::fill_n(scratch_.scores.begin(), slots_, 0.0f);
        }
        scratch_.touched.clear();
        scratch_.busy = false;
    }

    float* scores() { return scratch_.scores.data(); }
    std::vector<std::uint32_t>& touched() { return scratch_.touched; }

  private:
    Scratch own_;
    Scratch& scratch_;
    std::size_t slots_;
    bool sparse_;
};

// The documents that scored, with the selection of the best ones among them.
class Candidates {
  public:
    Candidates(const float* scores, std::size_t slots, const std::vector<std::uint32_t>* touched,
               const std::vector<std::uint32_t>& slot_position)
        : scores_(scores), slots_(slots), touched_(touched), slot_position_(slot_position) {}

    // The best `count` candidates that `accept` takes (all when it is null), best first. A
    // candidate is only offered to `accept` when it would enter the best kept so far, so that a
    // costly filter runs on few of them; the outcome is the same as filtering the full ranking.
    Ranked best(std::size_t count, const std::function<bool(std::size_t)>& accept) const {
        // Zero scores never enter: the floor starts just above +0.
        RankHeap<ByScore> kept(count, total_order_key(0.0f) + 1);
        const auto accepted = [&](std::size_t position) { return !accept || accept(position); };
        const auto visit = [&](std::uint32_t slot) {
            const float score = scores_[slot];
            if (total_order_key(score) < kept.floor()) return;
            const std::uint32_t position = slot_position_[slot];
            if (position == DEAD) return;
            kept.offer(score, position, accepted);
        };
        if (touched_ != nullptr) {
            for (const std::uint32_t slot : *touched_) visit(slot);
        } else {
            // Most slots score below the floor: skip the blocks whose best score does. Scores are
            // never negative, so their bits order like their keys and a plain integer maximum
            // (which vectorises) finds the best.
            constexpr std::uint32_t BLOCK = 16;
            std::uint32_t slot = 0;
            for (; slot + BLOCK <= slots_; slot += BLOCK) {
                std::int32_t best = 0;
                for (std::uint32_t i = 0; i < BLOCK; ++i) {
                    best = std::max(best, std::bit_cast<std::int32_t>(scores_[slot + i]));
                }
                if (best < kept.floor()) continue;
                for (std::uint32_t i = 0; i < BLOCK; ++i) visit(slot + i);
            }
            for (; slot < slots_; ++slot) visit(slot);
        }
        return std::move(kept).take_sorted();
    }

  private:
    const float* scores_;
    std::size_t slots_;
    const std::vector<std::uint32_t>* touched_;
    const std::vector<std::uint32_t>& slot_position_;
};

// Texts that one slice of a parallel tokenization meets (words, or terms), numbered from 0 in the
// order met: open addressing over (hash, id) pairs at most half full, with the texts kept by
// id, so that a lookup of a known token mostly reads one pair and compares one text.
class SliceTerms {
  public:
    /// The id of a text, and whether the text is new.
    std::pair<std::uint32_t, bool> intern(std::string_view text) {
        if (2 * (texts_.size() + 1) > slots_.size()) grow();
        const std::size_t hash = std::hash<std::string_view>{}(text);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.id == EMPTY) {
                const auto id = static_cast<std::uint32_t>(texts_.size());
                texts_.emplace_back(text);
                slot = {hash, id};
                return {id, true};
            }
            if (slot.hash == hash && texts_[slot.id] == text) return {slot.id, false};
        }
    }

    /// The texts by id, to be moved out once the slice is done.
    std::vector<std::string>& texts() { return texts_; }

  private:
    static constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t id = EMPTY;
    };

    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(1024, 2 * slots_.size()));
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.id == EMPTY) continue;
            std::size_t i = slot.hash & mask;
            while (slots_[i].id != EMPTY) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::vector<std::string> texts_;
};

// The most bytes a 32-bit value takes in groups of 7 bits.
constexpr std::size_t MAX_CODED_BYTES = 5;

// Bytes of `value` coded in groups of 7 bits, low group first, the high bit set on all groups but
// the last.
std::size_t coded_bytes(std::uint32_t value) {
    return static_cast<std::size_t>(std::max(1, (static_cast<int>(std::bit_width(value)) + 6) / 7));
}

template <class Bytes>
void put_coded(Bytes& out, std::uint32_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(value | 0x80));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Writes `value` at `out`, which has room, and returns the end.
std::uint8_t* put_coded(std::uint8_t* out, std::uint32_t value) {
    for (; value >= 0x80; value >>= 7) *out++ = static_cast<std::uint8_t>(value | 0x80);
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

// Reads what put_coded wrote at `at` and moves past it. Nearly every value read while searching
// fits one group.
inline std::uint32_t read_coded(const std::uint8_t*& at) {
    std::uint32_t value = *at++;
    if (value < 0x80) [[likely]]
        return value;
    value &= 0x7F;
    for (int shift = 7;; shift += 7) {
        const std::uint32_t group = *at++;
        value |= (group & 0x7F) << shift;
        if (group < 0x80) return value;
    }
}

// Bytes that append_gaps writes for the ascending `terms`.
std::size_t gap_bytes(std::span<const std::uint32_t> terms) {
    std::size_t bytes = 0;
    std::uint32_t previous = 0;
    for (const std::uint32_t term : terms) {
        bytes += coded_bytes(term - previous);
        previous = term;
    }
    return bytes;
}

// Appends the ascending `terms` as the coded gaps between them, the first from 0.
template <class Bytes>
void append_gaps(Bytes& out, std::span<const std::uint32_t> terms) {
    std::uint32_t previous = 0;
    for (const std::uint32_t term : terms) {
        put_coded(out, term - previous);
        previous = term;
    }
}

// Appends the ascending `terms`, then their `counts`, coded as a tokenized document holds them;
// returns the bytes of the terms. Written in place into room for the longest codes, then cut to
// length: a bulk build codes every term of every document this way.
template <class Bytes>
std::size_t append_document(Bytes& out, std::span<const std::uint32_t> terms,
                            std::span<const std::uint32_t> counts) {
    const std::size_t start = out.size();
    out.resize(start + MAX_CODED_BYTES * (terms.size() + counts.size()));
    std::uint8_t* at = out.data() + start;
    std::uint32_t previous = 0;
    for (const std::uint32_t term : terms) {
        at = put_coded(at, term - previous);
        previous = term;
    }
    const auto gaps = static_cast<std::size_t>(at - (out.data() + start));
    for (const std::uint32_t count : counts) at = put_coded(at, count);
    out.resize(static_cast<std::size_t>(at - out.data()));
    return gaps;
}

// Calls visit(term, count) for each term of a tokenized document.
template <class Tokenized, class Visit>
void for_each_term_count(const Tokenized& document, const Visit& visit) {
    const std::uint8_t* terms = document.coded;
    const std::uint8_t* counts = terms + document.gap_bytes;
    const std::uint8_t* const end = counts;
    std::uint32_t term = 0;
    while (terms != end) {
        term += read_coded(terms);
        visit(term, read_coded(counts));
    }
}

// Calls visit(term) for each term that append_gaps wrote to [at, end).
template <class Visit>
void for_each_gap_term(const std::uint8_t* at, const std::uint8_t* end, const Visit& visit) {
    std::uint32_t term = 0;
    while (at != end) {
        term += read_coded(at);
        visit(term);
    }
}

// A posting is one 16-bit word holding the gap from the previous slot (the first from 0) above
// 4 bits of count, when the gap is below 2^12 and the count below 16: nearly every posting of the
// common terms, over which queries spend their time, so that they decode without a branch taken.
// Other postings have a word with the low 12 bits of the gap and a count of 0, followed by the rest
// of the gap and the count, coded in 7-bit groups.
constexpr int SHORT_GAP_BITS = 12;
constexpr int SHORT_COUNT_BITS = 4;
constexpr std::uint32_t SHORT_GAP_LIMIT = 1u << SHORT_GAP_BITS;
constexpr std::uint32_t SHORT_COUNT_LIMIT = 1u << SHORT_COUNT_BITS;
// The most bytes a posting takes.
constexpr std::size_t POSTING_BYTES = 2 + 2 * MAX_CODED_BYTES;

std::size_t posting_bytes(std::uint32_t gap, std::uint32_t count) {
    if (gap < SHORT_GAP_LIMIT && count < SHORT_COUNT_LIMIT) return 2;
    return 2 + coded_bytes(gap >> SHORT_GAP_BITS) + coded_bytes(count);
}

// Writes a posting at `out`, which has room, and returns the end.
std::uint8_t* put_posting(std::uint8_t* out, std::uint32_t gap, std::uint32_t count) {
    const bool is_short = gap < SHORT_GAP_LIMIT && count < SHORT_COUNT_LIMIT;
    const auto word = static_cast<std::uint16_t>((gap & (SHORT_GAP_LIMIT - 1)) << SHORT_COUNT_BITS |
                                                 (is_short ? count : 0));
    std::memcpy(out, &word, sizeof word);
    out += sizeof word;
    if (is_short) return out;
    out = put_coded(out, gap >> SHORT_GAP_BITS);
    return put_coded(out, count);
}

// Bytes that add_posting writes to `term` for `slot`.
template <class Term>
std::size_t posting_bytes(const Term& term, std::uint32_t slot, std::uint32_t count) {
    return posting_bytes(slot - term.last_slot, count);
}

// Appends the posting of `slot` (past every slot of `term`) with its `count`.
template <class Term>
void add_posting(Term& term, std::uint32_t slot, std::uint32_t count) {
    std::uint8_t posting[POSTING_BYTES];
    std::uint8_t* const end = put_posting(posting, slot - term.last_slot, count);
    term.postings.insert(term.postings.end(), posting, end);
    term.last_slot = slot;
    ++term.documents;
}

// Calls visit(slot, count) for each posting of `postings`, as add_posting wrote them.
template <class Visit>
void for_each_posting(const std::vector<std::uint8_t>& postings, const Visit& visit) {
    const std::uint8_t* at = postings.data();
    const std::uint8_t* const end = at + postings.size();
    std::uint32_t slot = 0;
    while (at != end) {
        std::uint16_t word;
        std::memcpy(&word, at, sizeof word);
        at += sizeof word;
        std::uint32_t gap = word >> SHORT_COUNT_BITS;
        std::uint32_t count = word & (SHORT_COUNT_LIMIT - 1);
        if (count == 0) [[unlikely]] {
            gap |= read_coded(at) << SHORT_GAP_BITS;
            count = read_coded(at);
        }
        slot += gap;
        visit(slot, count);
    }
}

// idf * w, where w = tf * (k1 + 1) / (tf + k1 * (1 - b + b * |D| / avgdl)) with the norm
// k1 * (1 - b + b * |D| / avgdl) precomputed.
float bm25_contribution(float idf, std::uint32_t count, float norm) {
    const float tf = static_cast<float>(count);
    const float weight = tf * (K1 + 1.0f) / (tf + norm);
    return idf * weight;
}

// Adds contribution(slot, count) to scores[slot] for each posting whose slot `keep` takes; with
// `Sparse`, lists in `touched` each slot as it first scores. Kept out of line: inside the search,
// the register pressure of its caller spilled the loop's pointers.
template <bool Sparse, class Keep, class Contribution>
[[gnu::noinline]] void score_postings(const std::vector<std::uint8_t>& postings, const Keep& keep,
                                      const Contribution& contribution, float* scores,
                                      std::vector<std::uint32_t>& touched) {
    for_each_posting(postings, [&](std::uint32_t slot, std::uint32_t count) {
        if (!keep(slot)) return;
        const float added = contribution(slot, count);
        if constexpr (Sparse) {
            if (scores[slot] == 0.0f) touched.push_back(slot);
        }
        scores[slot] += added;
    });
}

// Gives every entry of `ids` its new number, dropping those whose new number is DROPPED.
template <class Map>
void renumber(Map& ids, const std::vector<std::uint32_t>& new_ids) {
    for (auto entry = ids.begin(); entry != ids.end();) {
        if (new_ids[entry->second] == DROPPED) {
            entry = ids.erase(entry);
        } else {
            entry->second = new_ids[entry->second];
            ++entry;
        }
    }
}

}  // namespace

void KeywordIndex::assign(std::span<const DocumentInfo> documents) {
    assign(documents.size(), [&](std::size_t i) { return collect_document_text(documents[i]); });
}

void KeywordIndex::assign(std::size_t count, const CollectedText& text_at) {
    KeywordIndex built;
    built.build(count, text_at);
    *this = std::move(built);
}

void KeywordIndex::clear() { *this = KeywordIndex(); }

void KeywordIndex::append(const DocumentInfo& document) {
    const std::string text = collect_document_text(document);
    make_room(position_slot_, 1);
    if (text.empty()) {
        position_slot_.push_back(NO_SLOT);
        return;
    }
    const TokenizedBatch batch = tokenize_document(text);
    const std::uint32_t group = prepare_slot(batch.documents.front());
    position_slot_.push_back(add_slot(position_slot_.size(), group, batch.documents.front()));
    refresh_norms();
}

void KeywordIndex::replace(std::size_t position, const DocumentInfo& document) {
    if (position >= size()) return;
    const std::string text = collect_document_text(document);
    TokenizedBatch batch;
    std::uint32_t group = 0;
    if (!text.empty()) {
        batch = tokenize_document(text);
        group = prepare_slot(batch.documents.front());
    }
    if (position_slot_[position] != NO_SLOT) drop_slot(position_slot_[position]);
    position_slot_[position] =
        text.empty() ? NO_SLOT : add_slot(position, group, batch.documents.front());
    refresh_norms();
    compact_if_sparse();
}

void KeywordIndex::remove(std::span<const std::size_t> positions) {
    std::vector<std::size_t> checked;
    const bool ordered = std::adjacent_find(positions.begin(), positions.end(),
                                            std::greater_equal<>()) == positions.end();
    if (!ordered || (!positions.empty() && positions.back() >= size())) {
        checked.assign(positions.begin(), positions.end());
        std::sort(checked.begin(), checked.end());
        checked.erase(std::unique(checked.begin(), checked.end()), checked.end());
        checked.erase(std::lower_bound(checked.begin(), checked.end(), size()), checked.end());
        positions = checked;
    }
    if (positions.empty()) return;
    for (const std::size_t position : positions) {
        if (position_slot_[position] != NO_SLOT) drop_slot(position_slot_[position]);
    }
    // Shift the survivors down over the removed positions, then renumber the moved slots.
    const std::size_t first = positions.front();
    std::size_t kept = first;
    std::size_t next = 0;
    for (std::size_t position = first; position < position_slot_.size(); ++position) {
        if (next < positions.size() && positions[next] == position) {
            ++next;
        } else {
            position_slot_[kept++] = position_slot_[position];
        }
    }
    position_slot_.resize(kept);
    for (std::size_t position = first; position < kept; ++position) {
        const std::uint32_t slot = position_slot_[position];
        if (slot != NO_SLOT) slot_position_[slot] = static_cast<std::uint32_t>(position);
    }
    refresh_norms();
    compact_if_sparse();
}

Ranked KeywordIndex::search(std::string_view query, std::size_t limit,
                            const std::function<bool(std::size_t)>& accept,
                            const RowSet* only) const {
    if (limit == 0 || indexed_ == 0 || trim_white_space(query).empty()) return {};
    struct QueryTerm {
        const Term* term;
        float idf;
    };
    // Every query token counts, repeated ones again, in query order: the summation order of a
    // document's score is that of its tokens.
    std::vector<QueryTerm> query_terms;
    std::size_t postings = 0;
    for (const std::string& token : text::tokenize(query)) {
        const auto found = term_ids_.find(token);
        if (found == term_ids_.end() || terms_[found->second].df == 0) continue;
        const Term& term = terms_[found->second];
        query_terms.push_back({&term, inverse_document_frequency(indexed_, term.df)});
        postings += term.documents;
    }
    if (query_terms.empty()) return {};

    const std::size_t slots = slot_position_.size();
    // With `only`, at most its members are touched.
    const std::size_t touches = only ? std::min(postings, only->count()) : postings;
    const bool sparse = touches < slots / SPARSE_RATIO;
    ScratchLease lease(slots, sparse);
    float* const scores = lease.scores();
    std::vector<std::uint32_t>& touched = lease.touched();
    const float* const norms = group_norm_.data();
    const std::uint32_t* const groups = slot_group_.data();
    // A long posting list takes its contributions of counts below SHORT_COUNT_LIMIT from a table
    // by length group, made with the same operations, so the same bits, and without a division
    // per posting.
    const std::size_t table_size = group_norm_.size() * SHORT_COUNT_LIMIT;
    std::vector<float> table;
    const auto accumulate = [&](const auto& keep, auto is_sparse) {
        constexpr bool SPARSE = decltype(is_sparse)::value;
        for (const QueryTerm& query_term : query_terms) {
            const std::vector<std::uint8_t>& postings = query_term.term->postings;
            const float idf = query_term.idf;
            if (query_term.term->documents < 2 * table_size) {
                score_postings<SPARSE>(
                    postings, keep,
                    [idf, norms, groups](std::uint32_t slot, std::uint32_t count) {
                        return bm25_contribution(idf, count, norms[groups[slot]]);
                    },
                    scores, touched);
                continue;
            }
            table.resize(table_size);
            for (std::size_t group = 0; group < group_norm_.size(); ++group) {
                for (std::uint32_t count = 1; count < SHORT_COUNT_LIMIT; ++count) {
                    table[group * SHORT_COUNT_LIMIT + count] =
                        bm25_contribution(idf, count, norms[group]);
                }
            }
            score_postings<SPARSE>(
                postings, keep,
                [idf, norms, groups, contributions = table.data()](std::uint32_t slot,
                                                                   std::uint32_t count) {
                    const std::uint32_t group = groups[slot];
                    return count < SHORT_COUNT_LIMIT
                               ? contributions[group * SHORT_COUNT_LIMIT + count]
                               : bm25_contribution(idf, count, norms[group]);
                },
                scores, touched);
        }
    };
    const auto accumulate_over = [&](const auto& keep) {
        if (sparse) {
            accumulate(keep, std::true_type());
        } else {
            accumulate(keep, std::false_type());
        }
    };
    if (only) {
        // A dead slot's position is past every set.
        accumulate_over([&](std::uint32_t slot) { return only->contains(slot_position_[slot]); });
    } else {
        accumulate_over([](std::uint32_t) { return true; });
    }
    const Candidates candidates(scores, slots, sparse ? &touched : nullptr, slot_position_);
    return candidates.best(std::min(limit, indexed_), accept);
}

std::uint32_t KeywordIndex::intern(std::string&& token) {
    const auto found = term_ids_.find(token);
    if (found != term_ids_.end()) return found->second;
    const auto id = static_cast<std::uint32_t>(terms_.size());
    terms_.emplace_back();
    try {
        term_ids_.emplace(std::move(token), id);
    } catch (...) {
        terms_.pop_back();
        throw;
    }
    return id;
}

std::uint32_t KeywordIndex::length_group(std::uint32_t length) {
    const auto found = group_of_length_.find(length);
    if (found != group_of_length_.end()) return found->second;
    const auto group = static_cast<std::uint32_t>(group_length_.size());
    make_room(group_length_, 1);
    make_room(group_norm_, 1);
    group_of_length_.emplace(length, group);
    // The norm is set by the refresh that ends every edit.
    group_length_.push_back(length);
    group_norm_.push_back(0.0f);
    return group;
}

KeywordIndex::TokenizedBatch KeywordIndex::tokenize_document(std::string_view text) {
    TokenizedBatch batch;
    std::vector<std::string> tokens;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> terms;
    std::vector<std::uint32_t> counts;
    Tokenized& document = batch.documents.emplace_back();
    document.length = count_tokens(text, tokens, ids, terms, counts, [this](std::string&& token) {
        return intern(std::move(token));
    });
    TokenizedBatch::Part& part = batch.parts.emplace_back();
    part.end = 1;
    document.gap_bytes = append_document(part.coded, terms, counts);
    document.coded = part.coded.data();
    return batch;
}

// Reserves everything add_slot needs, so that the edit itself cannot fail halfway; returns the
// length group of the document.
std::uint32_t KeywordIndex::prepare_slot(const Tokenized& document) {
    const std::uint32_t group = length_group(document.length);
    make_room(slot_position_, 1);
    make_room(slot_group_, 1);
    make_room(slot_terms_at_, 1);
    make_room(term_gaps_, document.gap_bytes);
    const auto slot = static_cast<std::uint32_t>(slot_position_.size());
    for_each_term_count(document, [&](std::uint32_t term, std::uint32_t count) {
        make_room(terms_[term].postings, posting_bytes(terms_[term], slot, count));
    });
    return group;
}

// Needs the room made by prepare_slot.
std::uint32_t KeywordIndex::add_slot(std::size_t position, std::uint32_t group,
                                     const Tokenized& document) {
    const auto slot = static_cast<std::uint32_t>(slot_position_.size());
    slot_position_.push_back(static_cast<std::uint32_t>(position));
    slot_group_.push_back(group);
    for_each_term_count(document, [&](std::uint32_t term, std::uint32_t count) {
        add_posting(terms_[term], slot, count);
        ++terms_[term].df;
    });
    term_gaps_.insert(term_gaps_.end(), document.coded, document.coded + document.gap_bytes);
    slot_terms_at_.push_back(term_gaps_.size());
    ++indexed_;
    total_length_ += document.length;
    return slot;
}

template <class Visit>
void KeywordIndex::for_each_slot_term(std::uint32_t slot, const Visit& visit) const {
    for_each_gap_term(term_gaps_.data() + slot_terms_at_[slot],
                      term_gaps_.data() + slot_terms_at_[slot + 1], visit);
}

void KeywordIndex::drop_slot(std::uint32_t slot) {
    for_each_slot_term(slot, [&](std::uint32_t term) { --terms_[term].df; });
    --indexed_;
    total_length_ -= group_length_[slot_group_[slot]];
    slot_position_[slot] = DEAD;
    ++dead_slots_;
}

KeywordIndex::TokenizedBatch KeywordIndex::tokenize_many(std::size_t count,
                                                         const CollectedText& text_at,
                                                         std::vector<char>& indexed) {
    TokenizedBatch batch;
    auto& tokenized = batch.documents;
    tokenized.resize(count);
    indexed.assign(count, 0);
    std::mutex merge_mutex;
    // Each slice interns into a dictionary of its own and merges it into term_ids_ once.
    const auto tokenize_slice = [&](std::size_t begin, std::size_t end) {
        // Each distinct word of the slice is stemmed once: most tokens repeat a word met before.
        SliceTerms words;
        std::vector<std::uint32_t> word_terms;  // local term id of each word, or NO_TERM
        SliceTerms local;
        std::vector<std::uint32_t> ids;
        std::vector<std::uint32_t> terms;
        std::vector<std::uint32_t> counts;
        const auto add_word = [&](std::string_view word) {
            const auto [id, is_new] = words.intern(word);
            if (is_new) {
                const std::optional<std::string_view> token = text::word_token(word);
                word_terms.push_back(token ? local.intern(*token).first : NO_TERM);
            }
            if (word_terms[id] != NO_TERM) ids.push_back(word_terms[id]);
        };
        // The slice's documents under the slice's term numbers, coded back to back, and where
        // each one starts.
        ScratchBytes local_coded;
        std::vector<std::size_t> placed(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            const std::string text = text_at(i);
            if (text.empty()) continue;
            indexed[i] = 1;
            ids.clear();
            text::for_each_word(text, add_word);
            Tokenized& document = tokenized[i];
            document.length = count_ids(ids, terms, counts);
            placed[i - begin] = local_coded.size();
            document.gap_bytes = append_document(local_coded, terms, counts);
        }
        std::vector<std::string>& texts = local.texts();
        std::vector<std::uint32_t> global(texts.size());
        {
            const std::lock_guard lock(merge_mutex);
            terms_.reserve(terms_.size() + texts.size());
            term_ids_.reserve(term_ids_.size() + texts.size());
            for (std::size_t local_id = 0; local_id < texts.size(); ++local_id) {
                const auto next = static_cast<std::uint32_t>(terms_.size());
                const auto merged = term_ids_.try_emplace(std::move(texts[local_id]), next);
                if (merged.second) terms_.emplace_back();
                global[local_id] = merged.first->second;
            }
        }
        // Recoded under the global numbers, in ascending order again, into the slice's part; the
        // global gaps take about as many bytes as the local ones, and mapped room past what is
        // written costs nothing.
        ScratchBytes coded;
        coded.reserve(2 * local_coded.size());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> renamed;
        for (std::size_t i = begin; i < end; ++i) {
            if (!indexed[i]) continue;
            Tokenized& document = tokenized[i];
            document.coded = local_coded.data() + placed[i - begin];
            renamed.clear();
            for_each_term_count(document, [&](std::uint32_t term, std::uint32_t count) {
                renamed.emplace_back(global[term], count);
            });
            std::sort(renamed.begin(), renamed.end());
            terms.clear();
            counts.clear();
            for (const auto& [term, count] : renamed) {
                terms.push_back(term);
                counts.push_back(count);
            }
            placed[i - begin] = coded.size();
            document.gap_bytes = append_document(coded, terms, counts);
        }
        local_coded = {};
        // The part has stopped growing: each document gets its bytes. Moving a vector keeps its
        // storage, and with it the documents' pointers.
        for (std::size_t i = begin; i < end; ++i) {
            if (indexed[i]) tokenized[i].coded = coded.data() + placed[i - begin];
        }
        const std::lock_guard lock(merge_mutex);
        batch.parts.push_back({end, std::move(coded)});
    };
    if (count < PARALLEL_MIN_DOCUMENTS) {
        tokenize_slice(0, count);
    } else {
        const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t slice = count / (SLICES_PER_THREAD * threads);
        parallel_for(count, std::max(MIN_SLICE_DOCUMENTS, slice), tokenize_slice);
    }
    std::sort(batch.parts.begin(), batch.parts.end(),
              [](const auto& a, const auto& b) { return a.end < b.end; });
    return batch;
}

void KeywordIndex::update(std::span<const DocumentInfo> documents,
                          std::span<const std::size_t> replaced, std::size_t first_new) {
    update(
        documents.size(), [&](std::size_t i) { return collect_document_text(documents[i]); },
        replaced, first_new);
}

void KeywordIndex::update(std::size_t count, const CollectedText& text_at,
                          std::span<const std::size_t> replaced, std::size_t first_new) {
    if (size() == 0 && replaced.empty()) {
        assign(count, text_at);
        return;
    }
    // Touched documents: the replaced ones, then the appended ones, tokenized together.
    const std::size_t appended = count > first_new ? count - first_new : 0;
    const auto touched = [&](std::size_t i) {
        return text_at(i < replaced.size() ? replaced[i] : first_new + (i - replaced.size()));
    };
    std::vector<char> indexed;
    const TokenizedBatch batch = tokenize_many(replaced.size() + appended, touched, indexed);
    const auto& tokenized = batch.documents;
    make_room(position_slot_, appended);
    for (std::size_t i = 0; i < tokenized.size(); ++i) {
        const bool is_replacement = i < replaced.size();
        const std::size_t position = is_replacement ? replaced[i] : position_slot_.size();
        std::uint32_t slot = NO_SLOT;
        if (indexed[i]) {
            const std::uint32_t group = prepare_slot(tokenized[i]);
            if (is_replacement && position_slot_[position] != NO_SLOT) {
                drop_slot(position_slot_[position]);
            }
            slot = add_slot(position, group, tokenized[i]);
        } else if (is_replacement && position_slot_[position] != NO_SLOT) {
            drop_slot(position_slot_[position]);
        }
        if (is_replacement) {
            position_slot_[position] = slot;
        } else {
            position_slot_.push_back(slot);
        }
    }
    refresh_norms();
    compact_if_sparse();
}

void KeywordIndex::build(std::size_t count, const CollectedText& text_at) {
    std::vector<char> indexed;
    TokenizedBatch batch = tokenize_many(count, text_at, indexed);
    const auto& tokenized = batch.documents;

    // Slots in position order, so that every posting list is ascending. A first pass sizes each
    // list exactly; the second writes each posting where the list has got to.
    std::size_t slots = 0;
    std::vector<std::size_t> written(terms_.size());
    for (std::size_t position = 0; position < count; ++position) {
        if (!indexed[position]) continue;
        const auto slot = static_cast<std::uint32_t>(slots++);
        for_each_term_count(tokenized[position], [&](std::uint32_t term, std::uint32_t times) {
            written[term] += posting_bytes(terms_[term], slot, times);
            terms_[term].last_slot = slot;
            ++terms_[term].df;
        });
    }
    for (std::size_t term = 0; term < terms_.size(); ++term) {
        terms_[term].postings.resize(written[term]);
        terms_[term].last_slot = 0;
        written[term] = 0;
    }
    position_slot_.assign(count, NO_SLOT);
    slot_position_.reserve(slots);
    slot_group_.reserve(slots);
    slot_terms_at_.reserve(slots + 1);
    std::size_t gaps = 0;
    for (const Tokenized& document : tokenized) gaps += document.gap_bytes;
    term_gaps_.reserve(gaps);
    std::size_t next_part = 0;
    for (std::size_t position = 0; position < count; ++position) {
        // Each part goes once its documents are indexed, which keeps the peak down.
        while (next_part < batch.parts.size() && batch.parts[next_part].end <= position) {
            batch.parts[next_part++] = {};
        }
        if (!indexed[position]) continue;
        const Tokenized& document = tokenized[position];
        const auto slot = static_cast<std::uint32_t>(slot_position_.size());
        position_slot_[position] = slot;
        slot_position_.push_back(static_cast<std::uint32_t>(position));
        slot_group_.push_back(length_group(document.length));
        for_each_term_count(document, [&](std::uint32_t term_id, std::uint32_t times) {
            Term& term = terms_[term_id];
            std::uint8_t* const start = term.postings.data();
            written[term_id] = static_cast<std::size_t>(
                put_posting(start + written[term_id], slot - term.last_slot, times) - start);
            term.last_slot = slot;
            ++term.documents;
        });
        term_gaps_.insert(term_gaps_.end(), document.coded, document.coded + document.gap_bytes);
        slot_terms_at_.push_back(term_gaps_.size());
        total_length_ += document.length;
    }
    indexed_ = slots;
    refresh_norms();
}

void KeywordIndex::refresh_norms() {
    // avgdl is computed in double and kept as a float, as are all weights.
    float average = DEFAULT_AVERAGE_LENGTH;
    if (indexed_ > 0) {
        average =
            static_cast<float>(static_cast<double>(total_length_) / static_cast<double>(indexed_));
    }
    if (!(average > 0.0f)) average = DEFAULT_AVERAGE_LENGTH;
    for (std::size_t group = 0; group < group_length_.size(); ++group) {
        const float length = static_cast<float>(group_length_[group]);
        group_norm_[group] = K1 * (1.0f - B + B * length / average);
    }
}

// Dead slots cost memory and query time; once they are a quarter of all slots, drop them.
void KeywordIndex::compact_if_sparse() {
    if (dead_slots_ == 0 || dead_slots_ * 4 <= slot_position_.size()) return;
    try {
        compact();
    } catch (const std::bad_alloc&) {
        // The index is correct without compaction; the next edit tries again.
        return;
    }
    // Give back the room of the dropped postings; each list stays valid whether this works or not.
    for (Term& term : terms_) {
        if (term.postings.capacity() / 2 > term.postings.size()) {
            try {
                term.postings.shrink_to_fit();
            } catch (const std::bad_alloc&) {
                return;
            }
        }
    }
}

// Renumbers the live slots in their order (so posting lists stay ascending) and drops the dead
// slots' postings, the terms that no document holds any more and unused length groups. Only the
// renumbering tables are allocated, before anything changes: a failure leaves the index as it was.
void KeywordIndex::compact() {
    std::vector<std::uint32_t> new_slot(slot_position_.size(), DROPPED);
    std::vector<std::uint32_t> new_term(terms_.size(), DROPPED);
    std::vector<std::uint32_t> new_group(group_length_.size(), DROPPED);

    std::uint32_t slots = 0;
    for (std::size_t slot = 0; slot < slot_position_.size(); ++slot) {
        if (slot_position_[slot] == DEAD) continue;
        new_slot[slot] = slots++;
        new_group[slot_group_[slot]] = 0;
    }
    std::uint32_t groups = 0;
    for (std::uint32_t& group : new_group) {
        if (group != DROPPED) group = groups++;
    }
    std::uint32_t terms = 0;
    for (std::size_t term = 0; term < terms_.size(); ++term) {
        if (terms_[term].df > 0) new_term[term] = terms++;
    }

    // The term lists of the live slots under the new term numbers (which keep their order), made
    // before anything changes, as this is the step that allocates.
    std::vector<std::uint32_t> renamed;
    const auto for_each_renamed = [&](const auto& use) {
        for (std::size_t slot = 0; slot < slot_position_.size(); ++slot) {
            if (new_slot[slot] == DROPPED) continue;
            renamed.clear();
            for_each_slot_term(static_cast<std::uint32_t>(slot),
                               [&](std::uint32_t term) { renamed.push_back(new_term[term]); });
            use();
        }
    };
    std::size_t gap_total = 0;
    for_each_renamed([&] { gap_total += gap_bytes(renamed); });
    std::vector<std::uint8_t> gaps;
    gaps.reserve(gap_total);
    std::vector<std::uint64_t> terms_at = {0};
    terms_at.reserve(slots + 1);
    for_each_renamed([&] {
        append_gaps(gaps, renamed);
        terms_at.push_back(gaps.size());
    });

    // Everything moves down to its new number, so one ascending pass never overwrites unread data.
    // Within a posting list too: a slot's new gap is at most the sum of its old gap and those of
    // the dropped postings before it, and never takes more bytes than they did.
    for (std::size_t term = 0; term < terms_.size(); ++term) {
        if (new_term[term] == DROPPED) continue;
        Term& kept = terms_[term];
        std::uint8_t* out = kept.postings.data();
        kept.last_slot = 0;
        kept.documents = 0;
        for_each_posting(kept.postings, [&](std::uint32_t slot, std::uint32_t count) {
            const std::uint32_t renamed_slot = new_slot[slot];
            if (renamed_slot == DROPPED) return;
            out = put_posting(out, renamed_slot - kept.last_slot, count);
            kept.last_slot = renamed_slot;
            ++kept.documents;
        });
        kept.postings.resize(static_cast<std::size_t>(out - kept.postings.data()));
        if (new_term[term] != term) terms_[new_term[term]] = std::move(kept);
    }
    terms_.resize(terms);
    for (std::size_t slot = 0; slot < slot_position_.size(); ++slot) {
        const std::uint32_t target = new_slot[slot];
        if (target == DROPPED) continue;
        slot_position_[target] = slot_position_[slot];
        slot_group_[target] = new_group[slot_group_[slot]];
    }
    slot_position_.resize(slots);
    slot_group_.resize(slots);
    term_gaps_ = std::move(gaps);
    slot_terms_at_ = std::move(terms_at);
    for (std::size_t group = 0; group < group_length_.size(); ++group) {
        if (new_group[group] != DROPPED) group_length_[new_group[group]] = group_length_[group];
    }
    group_length_.resize(groups);
    group_norm_.resize(groups);
    renumber(group_of_length_, new_group);
    renumber(term_ids_, new_term);
    for (std::uint32_t& slot : position_slot_) {
        if (slot != NO_SLOT) slot = new_slot[slot];
    }
    dead_slots_ = 0;
    refresh_norms();
}

}  // namespace vorn::search
