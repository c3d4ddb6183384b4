// The metadata value index: per field, the positions holding each value, so that a filter becomes
// a set of positions without reading any document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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

/// One metadata entry of a document as the value index numbers it: the field's id and the id of
/// the value within the field. Valid while some document holds the entry.
struct MetadataPair {
    std::uint32_t field = 0;
    std::uint32_t value = 0;

    bool operator==(const MetadataPair&) const = default;
};

/// Per metadata field, the ascending positions of each value, with the values ordered both as
/// bytes and, for those that read as numbers, as numbers. Follows the documents position by
/// position, as the index it belongs to changes. Its field and value ids are what a document
/// store keeps instead of the metadata texts.
class ValueIndex {
  public:
    // Not copyable: the entries' texts point into the index's own maps.
    ValueIndex() = default;
    ValueIndex(const ValueIndex&) = delete;
    ValueIndex& operator=(const ValueIndex&) = delete;
    ValueIndex(ValueIndex&&) = default;
    ValueIndex& operator=(ValueIndex&&) = default;

    /// Replaces the contents by the metadata of `documents`, at positions 0..n-1.
    void assign(std::span<const DocumentInfo> documents);
    /// Records the metadata of a document now at `position` (not yet recorded there), appending
    /// its entries to `pairs` in the order of the map.
    void insert(std::size_t position, const Metadata& metadata, std::vector<MetadataPair>& pairs);
    /// Forgets the metadata of the document at `position`, as recorded by insert.
    void erase(std::size_t position, std::span<const MetadataPair> pairs);
    /// Removes the positions (ascending, unique); later positions move down, keeping their order.
    void remove(std::span<const std::size_t> positions);
    /// Forgets everything.
    void clear();

    /// The id of the field some document holds, or none.
    std::optional<std::uint32_t> field_id(std::string_view name) const;
    /// The texts of an entry recorded by insert and not yet forgotten.
    std::string_view field_name(std::uint32_t field) const { return *fields_[field].name; }
    std::string_view value_text(MetadataPair pair) const {
        return *fields_[pair.field].value_texts[pair.value];
    }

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
        // The text of each value id: the key of its entry in numbers or texts.
        std::vector<const std::string*> value_texts;
        // The key of the field's entry in field_ids_; null for a free field id.
        const std::string* name = nullptr;

        std::optional<std::uint32_t> find(std::string_view value) const;
        std::uint32_t find_or_add(const std::string& value);
        void release(std::uint32_t id);
        void drop_empty_values();
    };

    void select_condition(const MetadataFilter::Condition& condition, FilterRows& out) const;
    void release_field(std::uint32_t field);

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>()(name);
        }
    };
    // Fields by id; an id whose field no document holds is free for reuse. A deque, as the value
    // texts point into each field's maps.
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> field_ids_;
    std::deque<Field> fields_;
    std::vector<std::uint32_t> free_fields_;
};

}  // namespace vorn::search
