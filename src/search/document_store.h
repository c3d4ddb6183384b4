// The documents of an index as it keeps them: ids, texts back to back in one buffer, metadata as
// runs of value-index ids in one shared array, and a table of positions by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"
#include "search/value_index.h"

namespace vorn::search {

/// Documents by position. A document's metadata is a run of (field id, value id) pairs of the
/// index's ValueIndex, in key order; ids are found through an open-addressing table of positions
/// that compares against the stored ids. Not synchronised, as the index it belongs to.
class DocumentStore {
  public:
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    std::string_view id(std::size_t position) const { return entries_[position].id; }
    std::string_view text(std::size_t position) const {
        const Entry& entry = entries_[position];
        return {chars_.data() + entry.text_at, entry.text_size};
    }
    /// The metadata entries of the document, or none for a document without metadata.
    std::optional<std::span<const MetadataPair>> metadata(std::size_t position) const;
    /// The embedding the document record carried when it was restored, or null.
    const Vector* carried_embedding(std::size_t position) const;

    /// Makes room for `count` more documents holding `chars` more text bytes and `pairs` more
    /// metadata entries.
    void reserve(std::size_t count, std::size_t chars, std::size_t pairs);
    /// Appends a document (without metadata when `metadata` is null). The table records its
    /// position unless an earlier document holds the id.
    void push_back(std::string&& id, std::string_view text,
                   const std::vector<MetadataPair>* metadata, std::optional<Vector>&& embedding);
    /// Replaces all but the id of the document at `position`; it carries no embedding after.
    void replace(std::size_t position, std::string_view text,
                 const std::vector<MetadataPair>* metadata);
    /// Removes the positions (ascending, unique); later documents move down, keeping their order.
    void remove(std::span<const std::size_t> positions);
    void clear();

    /// The first position holding `id`, or none.
    std::optional<std::size_t> find(std::string_view id) const;
    /// Whether some id stands at more than one position (only a restore can do that).
    bool repeats_ids() const { return repeats_ids_; }

  private:
    static constexpr std::uint32_t NO_METADATA = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t EMPTY_SLOT = std::numeric_limits<std::uint32_t>::max();

    struct Entry {
        std::string id;
        // The document's text is chars_[text_at .. text_at + text_size).
        std::size_t text_at = 0;
        std::size_t text_size = 0;
        // The document's run is pairs_[pairs_at .. pairs_at + pair_count).
        std::uint32_t pairs_at = 0;
        std::uint32_t pair_count = NO_METADATA;
    };

    std::uint32_t append_pairs(const std::vector<MetadataPair>& pairs);
    void set_text(Entry& entry, std::string_view text);
    void forget_contents(const Entry& entry);
    void compact_if_sparse();
    void compact();
    std::size_t home_slot(std::string_view id) const;
    void record_id(std::uint32_t position);
    void rebuild_table(std::size_t documents);

    std::vector<Entry> entries_;
    // One buffer rather than a string per document: no allocation header and no string object
    // each, and no allocations left among others to strand their pages once freed.
    std::vector<char> chars_;
    std::vector<MetadataPair> pairs_;
    // Bytes of chars_ and entries of pairs_ that no document covers any more (left by
    // replacements and removals), rewritten away once they are half of their buffer.
    std::size_t dead_chars_ = 0;
    std::size_t dead_pairs_ = 0;
    // The embeddings restored documents carried, by ascending position; most documents carry
    // none, their vectors being in the index's matrix.
    std::vector<std::pair<std::uint32_t, Vector>> carried_;
    // Linear probing over positions, at most half full; a power of two in size.
    std::vector<std::uint32_t> slots_;
    bool repeats_ids_ = false;
};

}  // namespace vorn::search
