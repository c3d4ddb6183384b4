// Metadata filters: a tree of conditions on a document's metadata texts, and its evaluation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records.h"

namespace vorn::search {

/// A test of one metadata value against an operand.
struct FilterCondition {
    struct Eq {
        std::string operand;
    };
    struct Ne {
        std::string operand;
    };
    struct Gt {
        std::string operand;
    };
    struct Gte {
        std::string operand;
    };
    struct Lt {
        std::string operand;
    };
    struct Lte {
        std::string operand;
    };
    struct In {
        std::vector<std::string> operands;
    };
    struct Nin {
        std::vector<std::string> operands;
    };
    /// "latitude,longitude,radius": degrees, degrees, metres.
    struct Near {
        std::string operand;
    };

    std::variant<Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Near> op;
};

/// A tree of conditions joined by And / Or. Copying, destroying and evaluating a tree use
/// explicit stacks, so a tree of any depth is safe.
struct MetadataFilter {
    /// The named metadata field satisfies the condition.
    struct Condition {
        std::string field;
        FilterCondition condition;
    };
    /// Every child matches; no children matches every document.
    struct And {
        std::vector<MetadataFilter> children;
    };
    /// Some child matches; no children matches nothing.
    struct Or {
        std::vector<MetadataFilter> children;
    };

    /// An empty And.
    MetadataFilter();
    MetadataFilter(Condition condition);
    MetadataFilter(And all);
    MetadataFilter(Or any);
    MetadataFilter(const MetadataFilter& other);
    MetadataFilter(MetadataFilter&& other) noexcept;
    MetadataFilter& operator=(const MetadataFilter& other);
    MetadataFilter& operator=(MetadataFilter&& other) noexcept;
    ~MetadataFilter();

    std::variant<Condition, And, Or> node;
};

/// A document's metadata as a filter reads it: the value of the named field, or none when the
/// document has no metadata or not the field.
using FieldValue = std::function<std::optional<std::string_view>(std::string_view field)>;

/// True when a document with this metadata passes the filter. A condition never matches a
/// document without metadata or without the field, whatever its operator.
bool matches(const MetadataFilter& filter, const std::optional<Metadata>& metadata);

/// As above, for metadata read field by field.
bool matches(const MetadataFilter& filter, const FieldValue& value_of);

/// True when one metadata value satisfies the condition. Ordering operators compare as numbers
/// when both texts are numbers, else bytewise; never fails.
bool matches(const FilterCondition& condition, std::string_view value);

}  // namespace vorn::search
