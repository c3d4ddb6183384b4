#include "search/filter.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "core/decimal_text.h"
#include "core/unicode_space.h"
#include "search/filter_internal.h"

namespace vorn::search {
namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

// Every NaN is the same positive quiet NaN: the sign of a NaN in a text means nothing, and so
// "nan" and "-nan" compare equal and above every number.
std::optional<double> parse_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    double magnitude = 0.0;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(text, "nan")) {
        return std::numeric_limits<double>::quiet_NaN();
    } else {
        // from_chars alone would also take "nan(...)" and stop early without an error.
        const std::optional<DecimalText> decimal = scan_decimal(text);
        if (!decimal) return std::nullopt;
        const char* end = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
        if (ec == std::errc::result_out_of_range) {
            // Rounds to infinity or to zero, as a correctly rounded reading does.
            magnitude = is_huge(*decimal) ? std::numeric_limits<double>::infinity() : 0.0;
        } else if (ec != std::errc() || ptr != end) {
            return std::nullopt;
        }
    }
    return negative ? -magnitude : magnitude;
}

std::int64_t number_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using Children = std::vector<MetadataFilter>;

Children* children_of(
    std::variant<MetadataFilter::Condition, MetadataFilter::And, MetadataFilter::Or>& node) {
    if (auto* all = std::get_if<MetadataFilter::And>(&node)) return &all->children;
    if (auto* any = std::get_if<MetadataFilter::Or>(&node)) return &any->children;
    return nullptr;
}

const Children* children_of(
    const std::variant<MetadataFilter::Condition, MetadataFilter::And, MetadataFilter::Or>& node) {
    return children_of(const_cast<std::variant<MetadataFilter::Condition, MetadataFilter::And,
                                               MetadataFilter::Or>&>(node));
}

// -1, 0 or 1 as value is below, equal to or above operand: as numbers when both are numbers,
// else as bytes.
int compare(std::string_view value, std::string_view operand) {
    const auto a = parse_number(value);
    const auto b = parse_number(operand);
    if (a && b) {
        const auto key_a = number_order_key(*a), key_b = number_order_key(*b);
        return (key_a > key_b) - (key_a < key_b);
    }
    const int order = value.compare(operand);  // char_traits<char> compares as unsigned bytes
    return (order > 0) - (order < 0);
}

// Splits text at every comma into exactly N numbers; false for another count or a non-number.
template <std::size_t N>
bool parse_coordinates(std::string_view text, std::array<double, N>& out) {
    std::size_t count = 0;
    while (true) {
        const std::size_t comma = text.find(',');
        if (count == N) return false;
        const auto number = parse_number(trim_white_space(text.substr(0, comma)));
        if (!number) return false;
        out[count++] = *number;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return count == N;
}

constexpr double RADIANS_PER_DEGREE = 0.017453292519943295;
constexpr double EARTH_DIAMETER_M = 12742000.0;  // twice the mean radius of 6371 km

// Great-circle distance in metres between two points given in degrees (haversine formula).
double haversine_m(double lat1, double lon1, double lat2, double lon2) {
    const double half_dlat = std::sin((lat2 - lat1) * RADIANS_PER_DEGREE / 2.0);
    const double half_dlon = std::sin((lon2 - lon1) * RADIANS_PER_DEGREE / 2.0);
    const double a = half_dlat * half_dlat + std::cos(lat1 * RADIANS_PER_DEGREE) *
                                                 std::cos(lat2 * RADIANS_PER_DEGREE) * half_dlon *
                                                 half_dlon;
    return EARTH_DIAMETER_M * std::asin(std::sqrt(a));
}

bool near(std::string_view value, std::string_view operand) {
    std::array<double, 3> centre;
    std::array<double, 2> point;
    if (!parse_coordinates(operand, centre) || !parse_coordinates(value, point)) return false;
    return centre[2] >= haversine_m(centre[0], centre[1], point[0], point[1]);
}

bool listed(std::string_view value, const std::vector<std::string>& operands) {
    for (const std::string& operand : operands) {
        if (value == operand) return true;
    }
    return false;
}

bool condition_matches(const MetadataFilter::Condition& condition, const FieldValue& value_of) {
    const std::optional<std::string_view> value = value_of(condition.field);
    return value && matches(condition.condition, *value);
}

}  // namespace

MetadataFilter::MetadataFilter() : node(And{}) {}
MetadataFilter::MetadataFilter(Condition condition) : node(std::move(condition)) {}
MetadataFilter::MetadataFilter(And all) : node(std::move(all)) {}
MetadataFilter::MetadataFilter(Or any) : node(std::move(any)) {}
MetadataFilter::MetadataFilter(MetadataFilter&& other) noexcept = default;
MetadataFilter& MetadataFilter::operator=(MetadataFilter&& other) noexcept = default;

MetadataFilter::MetadataFilter(const MetadataFilter& other) : node(And{}) {
    // Copies node by node: each copied And/Or gets placeholder children, filled in later.
    std::vector<std::pair<const MetadataFilter*, MetadataFilter*>> pending = {{&other, this}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        if (const auto* condition = std::get_if<Condition>(&from->node)) {
            to->node = *condition;
            continue;
        }
        const Children& children = *children_of(from->node);
        if (std::holds_alternative<And>(from->node)) {
            to->node = And{Children(children.size())};
        } else {
            to->node = Or{Children(children.size())};
        }
        Children& copies = *children_of(to->node);
        for (std::size_t i = 0; i < children.size(); ++i) {
            pending.emplace_back(&children[i], &copies[i]);
        }
    }
}

MetadataFilter& MetadataFilter::operator=(const MetadataFilter& other) {
    if (this != &other) {
        MetadataFilter copy(other);
        *this = std::move(copy);
    }
    return *this;
}

MetadataFilter::~MetadataFilter() {
    // Detaches every descendant into one flat list before it is destroyed, so that no destructor
    // meets a child that still has children of its own.
    Children* children = children_of(node);
    if (!children || children->empty()) return;
    Children pending = std::move(*children);
    while (!pending.empty()) {
        MetadataFilter last = std::move(pending.back());
        pending.pop_back();
        if (Children* grandchildren = children_of(last.node)) {
            for (MetadataFilter& grandchild : *grandchildren) {
                pending.push_back(std::move(grandchild));
            }
            grandchildren->clear();
        }
    }
}

bool matches(const FilterCondition& condition, std::string_view value) {
    return std::visit(
        Overloaded{
            [&](const FilterCondition::Eq& eq) { return value == eq.operand; },
            [&](const FilterCondition::Ne& ne) { return value != ne.operand; },
            [&](const FilterCondition::Gt& gt) { return compare(value, gt.operand) > 0; },
            [&](const FilterCondition::Gte& gte) { return compare(value, gte.operand) >= 0; },
            [&](const FilterCondition::Lt& lt) { return compare(value, lt.operand) < 0; },
            [&](const FilterCondition::Lte& lte) { return compare(value, lte.operand) <= 0; },
            [&](const FilterCondition::In& in) { return listed(value, in.operands); },
            [&](const FilterCondition::Nin& nin) { return !listed(value, nin.operands); },
            [&](const FilterCondition::Near& near_) { return near(value, near_.operand); },
        },
        condition.op);
}

bool matches(const MetadataFilter& filter, const std::optional<Metadata>& metadata) {
    return matches(filter, [&](std::string_view field) -> std::optional<std::string_view> {
        if (!metadata) return std::nullopt;
        const auto found = metadata->find(std::string(field));
        if (found == metadata->end()) return std::nullopt;
        return found->second;
    });
}

bool matches(const MetadataFilter& filter, const FieldValue& value_of) {
    if (const auto* condition = std::get_if<MetadataFilter::Condition>(&filter.node)) {
        return condition_matches(*condition, value_of);
    }
    // Walks the tree with an explicit stack (kept per thread, as this runs once per candidate).
    struct Frame {
        const MetadataFilter* filter;
        std::size_t next_child;
    };
    thread_local std::vector<Frame> stack;
    stack.clear();
    stack.push_back({&filter, 0});
    bool result = true;  // the value of the last subtree finished
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (const auto* condition = std::get_if<MetadataFilter::Condition>(&top.filter->node)) {
            result = condition_matches(*condition, value_of);
            stack.pop_back();
            continue;
        }
        const bool all = std::holds_alternative<MetadataFilter::And>(top.filter->node);
        const Children& children = *children_of(top.filter->node);
        // A false child decides an And, a true child an Or; result already holds the answer.
        const bool decided = top.next_child > 0 && result != all;
        if (decided || top.next_child == children.size()) {
            if (!decided) result = all;
            stack.pop_back();
            continue;
        }
        const MetadataFilter* child = &children[top.next_child++];
        stack.push_back({child, 0});
    }
    return result;
}

}  // namespace vorn::search
