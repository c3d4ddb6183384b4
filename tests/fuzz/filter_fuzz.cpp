// Evaluates filters built from arbitrary bytes against metadata built from them too. Evaluation
// must never fail, crash or hang, and must keep the relations between the operators that hold
// for any texts (an order is total, Ne is not Eq, Nin is not In), and a filter tree must give the
// answer of a plain recursive reading of its conditions.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/filter.h"

namespace {

using vorn::Metadata;
using vorn::search::FilterCondition;
using vorn::search::matches;
using vorn::search::MetadataFilter;

// Prints which property broke to stderr and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "filter_fuzz: %s\n", what);
    std::abort();
}

// Short texts from a small alphabet meet each other often; free texts reach the number parser.
std::string text(FuzzedDataProvider& in) {
    // One consumed bool decides between a free string of at most 40 characters and an entry of the
    // shared table below.
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(40);
    static constexpr const char* COMMON[] = {"1",
                                             "10",
                                             "9",
                                             "-0",
                                             "0",
                                             "nan",
                                             "inf",
                                             "1e400",
                                             "abc",
                                             "",
                                             "40.0,-74.0,1000",
                                             "40.005,-74.0",
                                             "2.5"};
    // The index is kept within the table's bounds. Once the input runs out, FuzzedDataProvider
    // returns the range's minimum, so "1" is chosen.
    return COMMON[in.ConsumeIntegralInRange<std::size_t>(0, std::size(COMMON) - 1)];
}

FilterCondition condition(FuzzedDataProvider& in) {
    // Draws 0 to 6 pick single-operand operators, each with chance 1/9. Draws 7 and 8 both reach
    // default, where a bool splits them between In and Nin, giving each of those 1/9 as well.
    switch (in.ConsumeIntegralInRange(0, 8)) {
        case 0:
            return {FilterCondition::Eq{text(in)}};
        case 1:
            return {FilterCondition::Ne{text(in)}};
        case 2:
            return {FilterCondition::Gt{text(in)}};
        case 3:
            return {FilterCondition::Gte{text(in)}};
        case 4:
            return {FilterCondition::Lt{text(in)}};
        case 5:
            return {FilterCondition::Lte{text(in)}};
        case 6:
            return {FilterCondition::Near{text(in)}};
        default: {
            // The operand list may be empty, so In and Nin are also tried with no operands at all.
            std::vector<std::string> operands(in.ConsumeIntegralInRange(0, 3));
            for (std::string& operand : operands) operand = text(in);
            if (in.ConsumeBool()) return {FilterCondition::In{std::move(operands)}};
            return {FilterCondition::Nin{std::move(operands)}};
        }
    }
}

bool holds(const FilterCondition& c, const std::string& value) { return matches(c, value); }

void check_relations(const std::string& v, const std::string& o) {
    using F = FilterCondition;
    const bool gt = holds({F::Gt{o}}, v), gte = holds({F::Gte{o}}, v);
    const bool lt = holds({F::Lt{o}}, v), lte = holds({F::Lte{o}}, v);
    // For example, with v above o, Gt holds, so Lte must not hold. Lt must likewise be the
    // opposite of Gte.
    if (gt == lte || lt == gte) fail("an ordering operator is not the negation of its opposite");
    if (gt && lt) fail("a value is both above and below an operand");
    // Swapping value and operand must mirror the order: v > o exactly when o < v, and v >= o
    // exactly when o <= v.
    if (gt != holds({F::Lt{v}}, o) || gte != holds({F::Lte{v}}, o)) {
        fail("the order is not antisymmetric");
    }
    const bool eq = holds({F::Eq{o}}, v);
    if (eq == holds({F::Ne{o}}, v)) fail("Ne is not the negation of Eq");
    // A one-operand In must agree with Eq, and a one-operand Nin must be its negation.
    if (eq != holds({F::In{{o}}}, v) || eq == holds({F::Nin{{o}}}, v)) {
        fail("In or Nin of one operand differs from Eq");
    }
    // Near has no relation to check. Its result is dropped; it is evaluated only to reach its
    // parser with these texts.
    holds({F::Near{o}}, v);
}

constexpr const char* FIELDS[] = {"a", "b", "c"};

// nodes is shared by reference across the whole recursion, so it counts every node of the tree
// built so far.
MetadataFilter tree(FuzzedDataProvider& in, int depth, int& nodes) {
    ++nodes;
    // A leaf is forced at depth 12 or once 200 nodes exist. This bounds the tree's size and
    // recursion depth whatever the input.
    const int kind = depth >= 12 || nodes >= 200 ? 0 : in.ConsumeIntegralInRange(0, 2);
    if (kind == 0) {
        std::string field =
            FIELDS[in.ConsumeIntegralInRange<std::size_t>(0, std::size(FIELDS) - 1)];
        return MetadataFilter::Condition{std::move(field), condition(in)};
    }
    // Zero children are allowed. The reference reading then makes an empty And true and an empty
    // Or false.
    std::vector<MetadataFilter> children(in.ConsumeIntegralInRange(0, 4));
    for (MetadataFilter& child : children) child = tree(in, depth + 1, nodes);
    if (kind == 1) return MetadataFilter::And{std::move(children)};
    return MetadataFilter::Or{std::move(children)};
}

// The reference reading: a condition needs the field; And needs every child, Or one.
bool reference(const MetadataFilter& filter, const std::optional<Metadata>& metadata) {
    if (const auto* c = std::get_if<MetadataFilter::Condition>(&filter.node)) {
        if (!metadata) return false;
        const auto found = metadata->find(c->field);
        return found != metadata->end() && matches(c->condition, found->second);
    }
    if (const auto* all = std::get_if<MetadataFilter::And>(&filter.node)) {
        for (const MetadataFilter& child : all->children) {
            if (!reference(child, metadata)) return false;
        }
        return true;
    }
    // Any node that is neither a Condition nor an And is read as Or.
    for (const MetadataFilter& child : std::get<MetadataFilter::Or>(filter.node).children) {
        if (reference(child, metadata)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string value = text(in);
    const std::string operand = text(in);
    check_relations(value, operand);

    // Metadata is absent half the time. In that case the reference reading fails every condition.
    std::optional<Metadata> metadata;
    if (in.ConsumeBool()) {
        metadata.emplace();
        // Each field is included or left out by its own bool, so conditions on missing fields are
        // exercised too.
        for (const char* field : FIELDS) {
            if (in.ConsumeBool()) metadata->emplace(field, text(in));
        }
    }
    int nodes = 0;
    const MetadataFilter filter = tree(in, 0, nodes);
    if (matches(filter, metadata) != reference(filter, metadata)) {
        fail("a filter tree disagrees with the reference reading");
    }
    // A copy must evaluate the same.
    const MetadataFilter copy = filter;
    // The copy must give the same answer as the original for the same metadata.
    if (matches(copy, metadata) != matches(filter, metadata)) fail("a copied filter differs");
    return 0;
}
