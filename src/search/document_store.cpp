/*
 * Keeps documents as entries that point into two shared buffers, one of text bytes and one of
 * metadata pairs, beside a position-sorted list of carried embeddings and a linear-probing table
 * from id to position. Appends and replacements write new text and pairs at the buffer ends; the
 * contents they replace or remove are counted as dead until half of a buffer is dead, when compact
 * rewrites both buffers. The id table records each new position in place, and is rebuilt when it
 * would pass half full or when removal shifts positions.
 */
#include "search/document_store.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <functional>

#include "core/make_room.h"
#include "search/kept_positions.h"

namespace vorn::search {
namespace {

// Drops the removed positions from `items` (ascending by `position_of`) and moves the others
// down by the number of removed positions below them.
template <class Items, class PositionOf>
void renumber(Items& items, std::span<const std::size_t> removed, const PositionOf& position_of) {
    std::size_t below = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::uint32_t& position = position_of(items[i]);
        while (below < removed.size() && removed[below] < position) ++below;
        if (below < removed.size() && removed[below] == position) continue;
        position -= static_cast<std::uint32_t>(below);
        if (kept != i) items[kept] = std::move(items[i]);
        ++kept;
    }
    items.resize(kept);
}

// Orders a carried embedding before a position.
constexpr auto BEFORE = [](const std::pair<std::uint32_t, Vector>& item, std::size_t position) {
    return item.first < position;
};

}  // namespace

std::optional<std::span<const MetadataPair>> DocumentStore::metadata(std::size_t position) const {
    const Entry& entry = entries_[position];
    // NO_METADATA tells "no metadata" apart from an empty run: a document given an empty vector
    // yields an empty span, not none.
    if (entry.pair_count == NO_METADATA) return std::nullopt;
    return std::span<const MetadataPair>(pairs_.data() + entry.pairs_at, entry.pair_count);
}

const Vector* DocumentStore::carried_embedding(std::size_t position) const {
    if (carried_.empty()) return nullptr;
    // carried_ is kept ascending by position, which makes the binary search valid.
    const auto found = std::lower_bound(carried_.begin(), carried_.end(), position, BEFORE);
    return found != carried_.end() && found->first == position ? &found->second : nullptr;
}

void DocumentStore::reserve(std::size_t count, std::size_t chars, std::size_t pairs) {
    make_room(entries_, count);
    make_room(chars_, chars);
    make_room(pairs_, pairs);
    // Sizing the table once for the final count spares the pushes that follow from rebuilding it
    // as it fills.
    if (2 * (entries_.size() + count) > slots_.size()) rebuild_table(entries_.size() + count);
}

std::uint32_t DocumentStore::append_pairs(const std::vector<MetadataPair>& pairs) {
    // pairs_at is 32 bits wide, so every run must start below that limit.
    assert(pairs_.size() <= std::numeric_limits<std::uint32_t>::max());
    const auto at = static_cast<std::uint32_t>(pairs_.size());
    make_room(pairs_, pairs.size());
    pairs_.insert(pairs_.end(), pairs.begin(), pairs.end());
    return at;
}

void DocumentStore::set_text(Entry& entry, std::string_view text) {
    entry.text_at = chars_.size();
    entry.text_size = text.size();
    make_room(chars_, text.size());
    chars_.insert(chars_.end(), text.begin(), text.end());
}

void DocumentStore::push_back(std::string&& id, std::string_view text,
                              const std::vector<MetadataPair>* metadata,
                              std::optional<Vector>&& embedding) {
    // Positions must stay below EMPTY_SLOT, which the id table uses to mark a free slot.
    assert(entries_.size() < EMPTY_SLOT);
    const auto position = static_cast<std::uint32_t>(entries_.size());
    Entry& entry = entries_.emplace_back(Entry{std::move(id), 0, 0, 0, NO_METADATA});
    set_text(entry, text);
    if (metadata) {
        entry.pairs_at = append_pairs(*metadata);
        entry.pair_count = static_cast<std::uint32_t>(metadata->size());
    }
    // The new position is the largest yet, so appending keeps carried_ ascending.
    if (embedding) carried_.emplace_back(position, std::move(*embedding));
    // A rebuild re-records every position, this one included, so record_id is only needed when no
    // rebuild happens.
    if (2 * entries_.size() > slots_.size()) {
        rebuild_table(entries_.size());
    } else {
        record_id(position);
    }
}

void DocumentStore::forget_contents(const Entry& entry) {
    dead_chars_ += entry.text_size;
    if (entry.pair_count != NO_METADATA) dead_pairs_ += entry.pair_count;
}

void DocumentStore::replace(std::size_t position, std::string_view text,
                            const std::vector<MetadataPair>* metadata) {
    Entry& entry = entries_[position];
    forget_contents(entry);
    set_text(entry, text);
    entry.pairs_at = 0;
    entry.pair_count = NO_METADATA;
    if (metadata) {
        entry.pairs_at = append_pairs(*metadata);
        entry.pair_count = static_cast<std::uint32_t>(metadata->size());
    }
    // A replaced document drops any embedding it carried.
    const auto carried = std::lower_bound(carried_.begin(), carried_.end(), position, BEFORE);
    if (carried != carried_.end() && carried->first == position) carried_.erase(carried);
    compact_if_sparse();
}

void DocumentStore::compact_if_sparse() {
    // With chars_ at 100 bytes, 51 dead bytes trigger a compaction and 50 do not.
    if (dead_chars_ > chars_.size() / 2 || dead_pairs_ > pairs_.size() / 2) compact();
}

void DocumentStore::compact() {
    std::vector<char> chars;
    chars.reserve(chars_.size() - dead_chars_);
    std::vector<MetadataPair> pairs;
    pairs.reserve(pairs_.size() - dead_pairs_);
    // Entries are walked in position order, so texts and runs land back to back in document order
    // with the dead gaps dropped; each old offset is read before it is overwritten.
    for (Entry& entry : entries_) {
        const auto text = chars_.begin() + static_cast<std::ptrdiff_t>(entry.text_at);
        entry.text_at = chars.size();
        chars.insert(chars.end(), text, text + static_cast<std::ptrdiff_t>(entry.text_size));
        if (entry.pair_count == NO_METADATA) continue;
        const auto run = pairs_.begin() + entry.pairs_at;
        entry.pairs_at = static_cast<std::uint32_t>(pairs.size());
        pairs.insert(pairs.end(), run, run + entry.pair_count);
    }
    chars_ = std::move(chars);
    pairs_ = std::move(pairs);
    dead_chars_ = 0;
    dead_pairs_ = 0;
}

void DocumentStore::remove(std::span<const std::size_t> positions) {
    if (positions.empty()) return;
    // Contents are counted dead while the removed entries are still in place, before moves
    // overwrite them.
    for (const std::size_t position : positions) forget_contents(entries_[position]);
    const std::size_t kept =
        move_kept_down(entries_.size(), positions, [&](std::size_t from, std::size_t to) {
            entries_[to] = std::move(entries_[from]);
        });
    entries_.resize(kept);
    // This runs after the resize, so compaction copies only the surviving entries.
    compact_if_sparse();
    renumber(carried_, positions, [](auto& item) -> std::uint32_t& { return item.first; });
    // Positions of later documents changed, so every recorded position is stale.
    rebuild_table(entries_.size());
}

void DocumentStore::clear() { *this = DocumentStore(); }

std::size_t DocumentStore::home_slot(std::string_view id) const {
    // Masking works as a modulo because the slot count is a power of two.
    return std::hash<std::string_view>()(id) & (slots_.size() - 1);
}

std::optional<std::size_t> DocumentStore::find(std::string_view id) const {
    // Before the first rebuild the table has no slots. Otherwise the probe always ends, because
    // the table is at most half full and holds an empty slot.
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = home_slot(id);; slot = (slot + 1) & mask) {
        const std::uint32_t position = slots_[slot];
        if (position == EMPTY_SLOT) return std::nullopt;
        if (entries_[position].id == id) return position;
    }
}

void DocumentStore::record_id(std::uint32_t position) {
    const std::string_view id = entries_[position].id;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = home_slot(id);; slot = (slot + 1) & mask) {
        std::uint32_t& held = slots_[slot];
        if (held == EMPTY_SLOT) {
            held = position;
            return;
        }
        // The first position of a repeated id keeps the slot.
        if (entries_[held].id == id) {
            // Only the flag records the repeat; find keeps answering with the first position.
            repeats_ids_ = true;
            return;
        }
    }
}

void DocumentStore::rebuild_table(std::size_t documents) {
    // For 20 documents: max(16, 40) is 40, rounded up to 64 slots, so the table is at most half
    // full.
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, 2 * documents));
    slots_.assign(wanted, EMPTY_SLOT);
    // The flag is recomputed as every id is recorded again.
    repeats_ids_ = false;
    for (std::size_t position = 0; position < entries_.size(); ++position) {
        record_id(static_cast<std::uint32_t>(position));
    }
}

}  // namespace vorn::search
