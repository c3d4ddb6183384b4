// The metadata value index: per field, the positions holding each value, so that a filter becomes
// a set of positions without reading any document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records.h"
#include "search/filter.h"
#include "search/row_set.h"

namespace vorn::search {

/// What a filter selects: every matching position, and when `exact` is false (a condition the
/// index cannot answer, such as $near) some others that `matches` must still turn down.
struct FilterRows {
    RowSet rows;
    bool exact = true;
};

/// Per metadata field, the ascending positions of each value, with the values ordered both as
/// bytes and, for those that read as numbers, as numbers. Follows the documents position by
/// position, as the index it belongs to changes.
class ValueIndex {
  public:
    /// Replaces the contents by the metadata of `documents`, at positions 0..n-1.
    void assign(std::span<const DocumentInfo> documents);
    /// Records the metadata of a document now at `position` (not yet recorded there).
    void insert(std::size_t position, const std::optional<Metadata>& metadata);
    /// Forgets the metadata of the document at `position`, as recorded by insert.
    void erase(std::size_t position, const std::optional<Metadata>& metadata);
    /// Removes the positions (ascending, unique); later positions move down, keeping their order.
    void remove(std::span<const std::size_t> positions);
    /// Forgets everything.
    void clear() { fields_.clear(); }

    /// The positions below `size` that `filter` selects.
    FilterRows select(const MetadataFilter& filter, std::size_t size) const;

  private:
    struct Field {
        // Value ids by text, each map in bytewise order: the texts that read as numbers, and the
        // others.
        std::map<std::string, std::uint32_t, std::less<>> numbers;
        std::map<std::string, std::uint32_t, std::less<>> texts;
        // The numeric values as (number_order_key, value id).
        std::set<std::pair<std::int64_t, std::uint32_t>> by_number;
        // Ascending positions of each value id; an id whose list is empty is free for reuse.
        std::vector<std::vector<std::uint32_t>> rows;
        std::vector<std::uint32_t> free_ids;
        // Ascending positions of the documents holding the field.
        std::vector<std::uint32_t> present;

        std::optional<std::uint32_t> find(std::string_view value) const;
        std::uint32_t find_or_add(const std::string& value);
        void release(const std::string& value);
        void drop_empty_values();
    };

    void select_condition(const MetadataFilter::Condition& condition, FilterRows& out) const;

    std::unordered_map<std::string, Field> fields_;
};

}  // namespace vorn::search
