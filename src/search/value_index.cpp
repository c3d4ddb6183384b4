/*
 * Keeps, for each metadata field, an ascending list of document positions per distinct value, and
 * turns filters into position sets from those lists. insert numbers each field and value, reusing
 * freed ids, and appends the MetadataPairs that erase later needs to undo exactly that document;
 * remove instead renumbers every list when positions are deleted in bulk. Value texts and field
 * names are held as pointers to the keys of node-based maps, which keep their addresses as other
 * entries come and go. select walks And/Or trees with an explicit stack, calling select_condition
 * for each leaf and intersecting or uniting the children's sets.
 */
#include "search/value_index.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <variant>

#include "search/filter_internal.h"

namespace vorn::search {
namespace {

// Filters nested deeper than this are evaluated document by document.
constexpr std::size_t MAX_INDEXED_DEPTH = 64;

// Combines the lambdas below into one visitor for std::visit in select_condition.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Keeps the list ascending. With rows {2, 5, 9}, row 12 is appended, and row 7 goes through
// lower_bound to sit between 5 and 9.
void insert_row(std::vector<std::uint32_t>& rows, std::uint32_t row) {
    // Adds arrive at the end; only a replaced document lands in the middle.
    if (rows.empty() || rows.back() < row) {
        rows.push_back(row);
    } else {
        rows.insert(std::lower_bound(rows.begin(), rows.end(), row), row);
    }
}

void erase_row(std::vector<std::uint32_t>& rows, std::uint32_t row) {
    const auto found = std::lower_bound(rows.begin(), rows.end(), row);
    // The row must be in the list; with assertions off, the guarded erase below leaves the list as
    // it was when it is not.
    assert(found != rows.end() && *found == row);
    if (found != rows.end() && *found == row) rows.erase(found);
}

// Drops the removed positions from `rows` and moves the others down by the number of removed
// positions below them; both lists ascending.
void renumber(std::vector<std::uint32_t>& rows, std::span<const std::size_t> removed) {
    // Rows below the smallest removed position keep their numbers, so compaction starts at the
    // first row not below it, with out trailing in as the write cursor. With rows {1, 3, 4, 7} and
    // removed {3, 5}: 1 stays, 3 is dropped, 4 has one removed position below it and becomes 3,
    // and 7 has two and becomes 5, giving {1, 3, 5}. removed must not be empty, as front() is
    // read.
    auto out = std::lower_bound(rows.begin(), rows.end(), removed.front());
    std::size_t below = 0;  // removed positions below the current row
    for (auto in = out; in != rows.end(); ++in) {
        while (below < removed.size() && removed[below] < *in) ++below;
        if (below < removed.size() && removed[below] == *in) continue;
        *out++ = static_cast<std::uint32_t>(*in - below);
    }
    // Cuts off the slots left behind by the dropped rows.
    rows.erase(out, rows.end());
}

// Calls visit(value id) for every entry of `ordered` (ascending by key) above or below `bound`,
// `bound` itself included when `inclusive`.
template <class Ordered, class Key, class Visit>
void visit_range(const Ordered& ordered, const Key& low_bound, const Key& high_bound, bool above,
                 bool inclusive, const Visit& visit) {
    // The first entry past the cut: at the bound itself for ">=" and "<", after it for ">" and
    // "<=".
    const auto cut =
        above == inclusive ? ordered.lower_bound(low_bound) : ordered.upper_bound(high_bound);
    // For keys {1, 2, 2, 3} and bound 2: '>' visits from upper_bound, giving 3; '>=' visits from
    // lower_bound, giving 2, 2, 3; '<' stops at lower_bound, giving 1; '<=' stops at upper_bound,
    // giving 1, 2, 2. The separate low and high bounds let by_number, keyed by (number key, id),
    // pass (key, 0) and (key, max id), so every id sharing the key falls on the same side of the
    // cut.
    if (above) {
        for (auto it = cut; it != ordered.end(); ++it) visit(it->second);
    } else {
        for (auto it = ordered.begin(); it != cut; ++it) visit(it->second);
    }
}

}  // namespace

// Returns the value's id, searching only the map chosen by whether the text parses as a number, or
// none when no document holds the value.
std::optional<std::uint32_t> ValueIndex::Field::find(std::string_view value) const {
    // A text equal to the value reads as a number exactly when the value does.
    const auto& side = parse_number(value) ? numbers : texts;
    const auto found = side.find(value);
    if (found == side.end()) return std::nullopt;
    return found->second;
}

// A known value returns its existing id. A new value takes a freed id if there is one, or else a
// new slot with an empty position list. It then records a pointer to its map key, which stays
// valid while the entry lives, since std::map nodes do not move.
std::uint32_t ValueIndex::Field::find_or_add(const std::string& value) {
    const std::optional<double> number = parse_number(value);
    auto& side = number ? numbers : texts;
    // The 0 is overwritten below once the id is chosen.
    const auto [found, added] = side.try_emplace(value, 0);
    if (!added) return found->second;
    std::uint32_t id = 0;
    if (free_ids.empty()) {
        id = static_cast<std::uint32_t>(rows.size());
        rows.emplace_back();
    } else {
        id = free_ids.back();
        free_ids.pop_back();
    }
    found->second = id;
    if (value_texts.size() <= id) value_texts.resize(id + 1);
    value_texts[id] = &found->first;
    // Only numeric values enter by_number, keyed by number_order_key so that ranges walk them in
    // numeric order.
    if (number) by_number.emplace(number_order_key(*number), id);
    return id;
}

// Frees an id whose position list has just emptied; the id joins free_ids for find_or_add to
// reuse.
void ValueIndex::Field::release(std::uint32_t id) {
    const std::string_view value = *value_texts[id];
    const std::optional<double> number = parse_number(value);
    auto& side = number ? numbers : texts;
    const auto found = side.find(value);
    if (number) by_number.erase({number_order_key(*number), id});
    // value views this map key, so the entry is erased only after every use of value above.
    side.erase(found);
    rows[id] = {};
    value_texts[id] = nullptr;
    free_ids.push_back(id);
}

// After remove, this frees every id whose position list emptied: its map entry goes and the id is
// queued for reuse, then by_number loses those ids' entries. Ids that were already free are in
// neither map, so none is freed twice.
void ValueIndex::Field::drop_empty_values() {
    for (auto* side : {&numbers, &texts}) {
        for (auto entry = side->begin(); entry != side->end();) {
            if (rows[entry->second].empty()) {
                rows[entry->second] = {};
                value_texts[entry->second] = nullptr;
                free_ids.push_back(entry->second);
                entry = side->erase(entry);
            } else {
                ++entry;
            }
        }
    }
    std::erase_if(by_number, [&](const auto& entry) { return rows[entry.second].empty(); });
}

// Documents without metadata get no entry in any list. The pairs filled by insert are discarded
// here, so these documents are later forgotten through remove or clear rather than erase.
void ValueIndex::assign(std::span<const DocumentInfo> documents) {
    clear();
    std::vector<MetadataPair> pairs;
    for (std::size_t position = 0; position < documents.size(); ++position) {
        if (documents[position].metadata) insert(position, *documents[position].metadata, pairs);
    }
}

void ValueIndex::clear() {
    field_ids_.clear();
    fields_.clear();
    free_fields_.clear();
}

std::optional<std::uint32_t> ValueIndex::field_id(std::string_view name) const {
    const auto found = field_ids_.find(name);
    if (found == field_ids_.end()) return std::nullopt;
    return found->second;
}

// The caller keeps pairs to pass to erase for this position later; insert only appends, so entries
// from earlier documents stay in front.
void ValueIndex::insert(std::size_t position, const Metadata& metadata,
                        std::vector<MetadataPair>& pairs) {
    assert(position <= std::numeric_limits<std::uint32_t>::max());
    const auto row = static_cast<std::uint32_t>(position);
    for (const auto& [name, value] : metadata) {
        const auto [entry, added] = field_ids_.try_emplace(name, 0);
        // A new field name takes a freed field id if there is one, or else a new Field at the end
        // of the deque, which does not move existing fields. name points at the unordered_map key,
        // whose node keeps its address across rehashing.
        if (added) {
            if (free_fields_.empty()) {
                entry->second = static_cast<std::uint32_t>(fields_.size());
                fields_.emplace_back();
            } else {
                entry->second = free_fields_.back();
                free_fields_.pop_back();
            }
            fields_[entry->second].name = &entry->first;
        }
        Field& field = fields_[entry->second];
        const std::uint32_t id = field.find_or_add(value);
        // The row enters both the value's list and the field's present list, which $ne, $nin and
        // $near start from.
        insert_row(field.rows[id], row);
        insert_row(field.present, row);
        pairs.push_back({entry->second, id});
    }
}

// Reads the name before the Field is reset, since the name is what finds the map entry.
void ValueIndex::release_field(std::uint32_t field) {
    field_ids_.erase(field_ids_.find(*fields_[field].name));
    fields_[field] = {};
    free_fields_.push_back(field);
}

// pairs must be the ones insert gave for this position. A value is released when its last row
// goes, and the whole field when no document holds it any more.
void ValueIndex::erase(std::size_t position, std::span<const MetadataPair> pairs) {
    const auto row = static_cast<std::uint32_t>(position);
    for (const MetadataPair pair : pairs) {
        Field& field = fields_[pair.field];
        erase_row(field.rows[pair.value], row);
        if (field.rows[pair.value].empty()) field.release(pair.value);
        erase_row(field.present, row);
        if (field.present.empty()) release_field(pair.field);
    }
}

// Visits every live field and renumbers each of its value lists; free value ids have empty lists
// and are skipped. Values left with no rows are released in one sweep afterwards, not as each list
// empties.
void ValueIndex::remove(std::span<const std::size_t> positions) {
    if (positions.empty()) return;
    for (std::uint32_t id = 0; id < fields_.size(); ++id) {
        Field& field = fields_[id];
        // A null name marks a free field id.
        if (!field.name) continue;
        bool emptied = false;
        for (std::vector<std::uint32_t>& rows : field.rows) {
            if (rows.empty()) continue;
            renumber(rows, positions);
            emptied |= rows.empty();
        }
        if (emptied) field.drop_empty_values();
        renumber(field.present, positions);
        if (field.present.empty()) release_field(id);
    }
}

// out.rows must arrive empty, sized to the filter's size; matches are added to it. An unknown
// field leaves it empty for every operator, $ne included.
void ValueIndex::select_condition(const MetadataFilter::Condition& condition,
                                  FilterRows& out) const {
    const auto found = field_ids_.find(condition.field);
    if (found == field_ids_.end()) return;  // no document has the field: nothing matches
    const Field& field = fields_[found->second];
    RowSet& rows = out.rows;
    const auto add_value = [&](std::string_view value) {
        if (const std::optional<std::uint32_t> id = field.find(value)) rows.insert(field.rows[*id]);
    };
    const auto drop_value = [&](std::string_view value) {
        if (const std::optional<std::uint32_t> id = field.find(value)) rows.erase(field.rows[*id]);
    };
    // The ordering operators: numbers against a numeric operand compare as numbers, every other
    // pair as bytes.
    const auto add_ordered = [&](const std::string& operand, bool above, bool inclusive) {
        // Text values are always compared as bytes. A numeric operand then compares the numeric
        // values as numbers, and a non-numeric one compares them as bytes too. With $gt "10",
        // value "9" does not match and "11" does; with $gt "abc", "9" sorts below it as bytes and
        // does not match.
        const auto add_id = [&](std::uint32_t id) { rows.insert(field.rows[id]); };
        const std::string_view bound = operand;
        visit_range(field.texts, bound, bound, above, inclusive, add_id);
        if (const std::optional<double> number = parse_number(operand)) {
            const std::int64_t key = number_order_key(*number);
            visit_range(field.by_number, std::pair{key, std::uint32_t{0}},
                        std::pair{key, std::numeric_limits<std::uint32_t>::max()}, above, inclusive,
                        add_id);
        } else {
            visit_range(field.numbers, bound, bound, above, inclusive, add_id);
        }
    };
    std::visit(Overloaded{
                   [&](const FilterCondition::Eq& eq) { add_value(eq.operand); },
                   [&](const FilterCondition::Ne& ne) {
                       // $ne and $nin select only documents that hold the field with another
                       // value, so documents without the field are never selected.
                       rows.insert(field.present);
                       drop_value(ne.operand);
                   },
                   [&](const FilterCondition::Gt& gt) { add_ordered(gt.operand, true, false); },
                   [&](const FilterCondition::Gte& gte) { add_ordered(gte.operand, true, true); },
                   [&](const FilterCondition::Lt& lt) { add_ordered(lt.operand, false, false); },
                   [&](const FilterCondition::Lte& lte) { add_ordered(lte.operand, false, true); },
                   [&](const FilterCondition::In& in) {
                       for (const std::string& operand : in.operands) add_value(operand);
                   },
                   [&](const FilterCondition::Nin& nin) {
                       rows.insert(field.present);
                       for (const std::string& operand : nin.operands) drop_value(operand);
                   },
                   [&](const FilterCondition::Near&) {
                       // Distances are not indexed: every document with the field is a
                       // candidate, tested one by one.
                       rows.insert(field.present);
                       out.exact = false;
                   },
               },
               condition.condition.op);
}

FilterRows ValueIndex::select(const MetadataFilter& filter, std::size_t size) const {
    // Walks the tree with an explicit stack, as a tree may be of any depth. Each And / Or frame
    // takes its first child's selection and folds the later ones into it, so that a frame holds
    // a set only once a child has finished.
    struct Frame {
        const MetadataFilter* node;
        std::size_t next_child = 0;
        FilterRows selected;
    };
    // After each push a reference into the stack is taken afresh, since push_back may move the
    // frames.
    std::vector<Frame> stack;
    stack.push_back({&filter, 0, {}});
    while (true) {
        Frame& top = stack.back();
        FilterRows finished;
        if (const auto* condition = std::get_if<MetadataFilter::Condition>(&top.node->node)) {
            // A leaf starts from an empty set over size positions.
            finished.rows = RowSet(size);
            select_condition(*condition, finished);
        } else {
            const bool all = std::holds_alternative<MetadataFilter::And>(top.node->node);
            const std::vector<MetadataFilter>& children =
                all ? std::get<MetadataFilter::And>(top.node->node).children
                    : std::get<MetadataFilter::Or>(top.node->node).children;
            if (top.next_child < children.size()) {
                // Past this depth the sets held along the path would outweigh any gain: every
                // row is tested one by one instead.
                if (stack.size() == MAX_INDEXED_DEPTH) return {RowSet(size, true), false};
                // A frame with children left pushes the next one and comes back to itself once
                // that child's set is done.
                const MetadataFilter* child = &children[top.next_child++];
                stack.push_back({child, 0, {}});
                continue;
            }
            if (children.empty()) {
                finished.rows = RowSet(size, all);  // an empty And selects everything, Or nothing
            } else {
                finished = std::move(top.selected);
            }
        }
        stack.pop_back();
        if (stack.empty()) return finished;
        Frame& parent = stack.back();
        // next_child is 1 only when the first child has just finished; its set becomes the frame's
        // starting set. Later children are intersected into it for And and united for Or.
        if (parent.next_child == 1) {
            parent.selected = std::move(finished);
            continue;
        }
        if (std::holds_alternative<MetadataFilter::And>(parent.node->node)) {
            parent.selected.rows.intersect(finished.rows);
        } else {
            parent.selected.rows.unite(finished.rows);
        }
        // The result is exact only if every child was. A superset from any child still leaves a
        // superset after both intersection and union, which matches then narrows.
        parent.selected.exact = parent.selected.exact && finished.exact;
    }
}

}  // namespace vorn::search
