// The text form of filters in test failure messages.
#pragma once

#include <string>
#include <variant>

#include "search/filter.h"

namespace vorn::search {

/// A condition as its operator and operands, e.g. "$in ['a' 'b' ]".
inline std::string describe(const FilterCondition& condition) {
    static const char* const NAMES[] = {"$eq",  "$ne", "$gt",  "$gte", "$lt",
                                        "$lte", "$in", "$nin", "$near"};
    std::string text = NAMES[condition.op.index()];
    std::visit(
        [&](const auto& op) {
            if constexpr (requires { op.operand; }) {
                text += " '" + op.operand + "'";
            } else {
                text += " [";
                for (const std::string& operand : op.operands) text += "'" + operand + "' ";
                text += "]";
            }
        },
        condition.op);
    return text;
}

/// A filter tree, conditions as above inside "and( ... )" and "or( ... )".
inline std::string describe(const MetadataFilter& filter) {
    if (const auto* condition = std::get_if<MetadataFilter::Condition>(&filter.node)) {
        return condition->field + " " + describe(condition->condition);
    }
    const bool all = std::holds_alternative<MetadataFilter::And>(filter.node);
    const auto& children = all ? std::get<MetadataFilter::And>(filter.node).children
                               : std::get<MetadataFilter::Or>(filter.node).children;
    std::string text = all ? "and(" : "or(";
    for (const MetadataFilter& child : children) text += describe(child) + "; ";
    return text + ")";
}

}  // namespace vorn::search
