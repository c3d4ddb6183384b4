// Okapi BM25 keyword ranking over the documents of an index, kept up to date edit by edit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/large_block_allocator.h"
#include "core/records.h"
#include "search/ranked.h"
#include "search/row_set.h"

namespace vorn::search {

/// BM25 (k1 1.2, b 0.75) over the English tokens of each document's collected text. Documents are
/// addressed by position; a document with empty collected text is never a hit but keeps its
/// position. An edit tokenizes only the documents it touches, and scores always equal those of a
/// fresh `assign` of the current documents.
class KeywordIndex {
  public:
    /// An index of no documents.
    KeywordIndex() = default;

    /// The collected text (see document_text.h) of the document at a position.
    using CollectedText = std::function<std::string(std::size_t)>;

    /// Replaces the contents by `documents`, at positions 0..n-1.
    void assign(std::span<const DocumentInfo> documents);
    /// As above, for `count` documents read through their collected texts.
    void assign(std::size_t count, const CollectedText& text_at);
    /// Adds `document` at position size().
    void append(const DocumentInfo& document);
    /// Replaces the document at `position` (below size(); anything else is ignored).
    void replace(std::size_t position, const DocumentInfo& document);
    /// Removes the documents at `positions` (ascending, unique); later documents move down, keeping
    /// their order. Positions at or past size() are ignored.
    void remove(std::span<const std::size_t> positions);
    /// Follows a batch of edits of `documents` (the full, current list): the documents at the
    /// positions `replaced` (ascending, unique, below first_new) were replaced, and those from
    /// `first_new` (the former size) on were appended. Tokenizes the touched documents in parallel.
    void update(std::span<const DocumentInfo> documents, std::span<const std::size_t> replaced,
                std::size_t first_new);
    /// As above, for `count` documents read through their collected texts.
    void update(std::size_t count, const CollectedText& text_at,
                std::span<const std::size_t> replaced, std::size_t first_new);
    /// Removes every document.
    void clear();
    /// Number of positions, indexed or not.
    std::size_t size() const { return position_slot_.size(); }

    /// The best `limit` documents for `query`, best first by the IEEE total order of the score
    /// (equal scores by position). With `accept`, the best `limit` of those it accepts; it is asked
    /// only about documents that would enter the best found so far. With `only`, documents outside
    /// it are passed over before they are scored, as if `accept` refused them.
    Ranked search(std::string_view query, std::size_t limit,
                  const std::function<bool(std::size_t)>& accept = nullptr,
                  const RowSet* only = nullptr) const;

  private:
    // The documents holding a term, by ascending slot (dead ones included until compaction): for
    // each, the gap from the previous slot (the first from 0) and the count, mostly in one 16-bit
    // word (see put_posting), back to back: about 2.3 bytes a document instead of 8.
    struct Term {
        std::vector<std::uint8_t> postings;
        std::uint32_t last_slot = 0;  // the slot the next gap counts from
        std::uint32_t documents = 0;  // postings, dead ones included
        std::uint32_t df = 0;         // live documents containing the term
    };
    // A tokenized document: its distinct terms (ascending) coded as in term_gaps_, then their
    // counts coded in 7-bit groups, in a buffer of its batch; and its number of tokens.
    struct Tokenized {
        const std::uint8_t* coded = nullptr;
        std::size_t gap_bytes = 0;  // the terms' share of `coded`, which the counts follow
        std::uint32_t length = 0;
    };
    // Tokenized documents with the few large buffers holding their coded terms and counts: two
    // allocations per document, made on the pool's threads among the nodes of the term
    // dictionary, would leave pages that cannot be given back once they are freed. The large
    // buffers are mapped apart, so that each goes back as soon as it is freed.
    using ScratchBytes = std::vector<std::uint8_t, MappedAllocator<std::uint8_t>>;
    struct TokenizedBatch {
        // The coded terms and counts of the documents before `end`, from where the previous part
        // ends.
        struct Part {
            std::size_t end = 0;
            ScratchBytes coded;
        };
        std::vector<Tokenized, MappedAllocator<Tokenized>> documents;
        std::vector<Part> parts;  // by `end`
    };

    std::uint32_t intern(std::string&& token);
    std::uint32_t length_group(std::uint32_t length);
    TokenizedBatch tokenize_document(std::string_view text);
    std::uint32_t prepare_slot(const Tokenized& document);
    std::uint32_t add_slot(std::size_t position, std::uint32_t group, const Tokenized& document);
    void drop_slot(std::uint32_t slot);
    template <class Visit>
    void for_each_slot_term(std::uint32_t slot, const Visit& visit) const;
    TokenizedBatch tokenize_many(std::size_t count, const CollectedText& text_at,
                                 std::vector<char>& indexed);
    void build(std::size_t count, const CollectedText& text_at);
    void refresh_norms();
    void compact_if_sparse();
    void compact();

    // Terms by text; a term id indexes terms_.
    std::unordered_map<std::string, std::uint32_t> term_ids_;
    std::vector<Term> terms_;
    // Indexed documents live in slots that keep their number while positions shift; a removed or
    // replaced document leaves a dead slot until the next compaction.
    std::vector<std::uint32_t> position_slot_;  // NO_SLOT for a document with empty text
    std::vector<std::uint32_t> slot_position_;  // DEAD for a removed document
    std::vector<std::uint32_t> slot_group_;     // length group of the document
    // The distinct terms of each slot's document, ascending, coded as gaps of 7-bit groups, back
    // to back: slot s owns term_gaps_[slot_terms_at_[s] .. slot_terms_at_[s + 1]). About 2 bytes
    // a term instead of 4, and no allocation per document.
    std::vector<std::uint8_t> term_gaps_;
    std::vector<std::uint64_t> slot_terms_at_ = {0};
    // Documents of equal length share their length normalisation, so a change of the average
    // length recomputes one value per distinct length rather than one per document.
    std::unordered_map<std::uint32_t, std::uint32_t> group_of_length_;
    std::vector<std::uint32_t> group_length_;
    std::vector<float> group_norm_;  // k1 * (1 - b + b * length / avgdl)
    std::size_t indexed_ = 0;        // N: live indexed documents
    std::uint64_t total_length_ = 0;
    std::size_t dead_slots_ = 0;
};

}  // namespace vorn::search
