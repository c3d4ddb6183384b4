/*
 * Checks the search filter rules through matches: single conditions against one metadata value,
 * whole trees against optional metadata, copies of trees, and very deep trees. Each table-driven
 * test runs every row through matches and, on a mismatch, prints the row through describe. The
 * deep-tree test builds single-child chains with a loop in chain and does all its evaluation,
 * copying, assignment and destruction on a 256 KiB thread stack set up by run_on_small_stack.
 */
#include "search/filter.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "filter_show.h"

namespace vorn::search {
namespace {

using C = FilterCondition;

// The table pins the comparison rules: Eq and Ne compare text exactly, and the ordering operators
// compare numerically only when both sides read fully as numbers, falling back to bytes otherwise.
// For example, Gt "10" on "abc" is true because "abc" is no number and 'a' (0x61) sorts above '1'
// (0x31); Gt "6" on " 50" is false because the leading space stops it being a number and ' '
// (0x20) sorts below '6'.
TEST(FilterCondition, MatchesOneValue) {
    struct Case {
        FilterCondition condition;
        std::string value;
        bool expected;
    };
    // Near takes "latitude,longitude,radius", with the radius in metres, and accepts a value of
    // exactly two numbers. A point 0.005 degrees north, about 556 m, passes a 560 m radius and
    // fails a 550 m one. Whitespace around the numbers is ignored on either side. A third value, a
    // trailing comma, a semicolon, words, an operand of two or four parts, a NaN radius or a NaN
    // coordinate all fail.
    const Case cases[] = {
        // Equality is exact text equality.
        {{C::Eq{"a"}}, "a", true},
        {{C::Eq{"a"}}, "A", false},
        {{C::Eq{"5"}}, "5.0", false},
        {{C::Eq{""}}, "", true},
        {{C::Ne{"a"}}, "b", true},
        {{C::Ne{"a"}}, "a", false},
        {{C::Ne{"5"}}, "5.0", true},
        // Numbers compare as numbers.
        {{C::Gte{"2020"}}, "2021", true},
        {{C::Gte{"2020"}}, "2020", true},
        {{C::Gte{"2020"}}, "2019", false},
        {{C::Gt{"10"}}, "9", false},
        {{C::Gt{"10"}}, "10", false},
        {{C::Gt{"10"}}, "10.5", true},
        {{C::Gt{"10"}}, "1e2", true},
        {{C::Lt{"2.5"}}, "2.25", true},
        {{C::Lte{"2.5"}}, "2.50", true},
        {{C::Lt{"10"}}, "5.", true},
        {{C::Gt{"0.1"}}, ".5", true},
        {{C::Gt{"10"}}, "+50", true},
        {{C::Lt{"-1"}}, "-1E+1", true},
        // A text that is not a whole number compares bytewise, a proper prefix first.
        {{C::Gt{"10"}}, "abc", true},
        {{C::Lt{"abc"}}, "ab", true},
        {{C::Gt{"z"}}, "\xC3\xA9", true},
        {{C::Gt{"6"}}, " 50", false},
        {{C::Gt{"6"}}, "50 ", false},
        {{C::Gt{"9"}}, "0x10", false},
        {{C::Gt{"9"}}, "1e", false},
        {{C::Gt{"2"}}, "1_000", false},
        {{C::Gt{"9"}}, "", false},
        {{C::Lt{"10"}}, "", true},
        {{C::Lte{"nan"}}, "nan(1)", false},
        {{C::Lte{"inf"}}, "infinit", false},
        // Zeros: -0 sorts below +0, but a text equality still tells them apart.
        {{C::Lt{"0"}}, "-0", true},
        {{C::Gt{"-0"}}, "0", true},
        {{C::Gte{"0"}}, "-0.0", false},
        {{C::Lte{"0.0"}}, "0", true},
        {{C::Gte{"0.0"}}, "0", true},
        {{C::Eq{"-0"}}, "0", false},
        // Infinities, in any letter case; an out-of-range decimal reads as infinity or zero.
        {{C::Gt{"1e308"}}, "inf", true},
        {{C::Gte{"INF"}}, "Infinity", true},
        {{C::Lte{"INF"}}, "-iNfInItY", true},
        {{C::Lt{"-1e308"}}, "-inf", true},
        {{C::Gte{"inf"}}, "1e400", true},
        {{C::Lte{"inf"}}, "1e400", true},
        {{C::Lte{"-inf"}}, "-0.001e99999999999999999999", true},
        {{C::Gte{"0"}}, "1e-400", true},
        {{C::Lte{"0"}}, "1e-400", true},
        {{C::Lt{"0"}}, "-1e-99999999999999999999", true},
        // NaN, whatever its sign or case, ranks above every number and equals every NaN.
        {{C::Gt{"inf"}}, "nan", true},
        {{C::Gt{"1e308"}}, "NaN", true},
        {{C::Gt{"-inf"}}, "-nan", true},
        {{C::Gt{"inf"}}, "-NAN", true},
        {{C::Gte{"nan"}}, "-nan", true},
        {{C::Lte{"nan"}}, "+nan", true},
        {{C::Lt{"nan"}}, "-nan", false},
        {{C::Lt{"nan"}}, "inf", true},
        // Lists.
        {{C::In{{"a", "1"}}}, "1", true},
        {{C::In{{"a", "1"}}}, "2", false},
        {{C::In{{}}}, "a", false},
        {{C::Nin{{"a"}}}, "b", true},
        {{C::Nin{{"a"}}}, "a", false},
        {{C::Nin{{}}}, "a", true},
        // Distances: 0.005 degrees of latitude are about 556 m, 0.01 about 1112 m.
        {{C::Near{"40.0,-74.0,1000"}}, "40.005,-74.0", true},
        {{C::Near{"40.0,-74.0,1000"}}, "40.01,-74.0", false},
        {{C::Near{"40.0,-74.0,560"}}, "40.005,-74.0", true},
        {{C::Near{"40.0,-74.0,550"}}, "40.005,-74.0", false},
        {{C::Near{"40.0,-74.0,1000"}}, "40.005,-74.0,0", false},
        {{C::Near{"40.0,-74.0,1000"}}, "40.005,-74.0,", false},
        {{C::Near{"40.0,-74.0,1000"}}, "40.005", false},
        {{C::Near{"40.0,-74.0,1000"}}, "40.005;-74.0", false},
        {{C::Near{"40.0,-74.0,1000"}}, "north,west", false},
        {{C::Near{"40.0,-74.0,1000"}}, "", false},
        {{C::Near{"40.0,-74.0,1000"}}, " 40.005 ,\t-74.0\n", true},
        {{C::Near{"40.0,-74.0,1000"}},
         "\xC2\xA0"
         "40.005,-74.0\xE3\x80\x80",
         true},
        {{C::Near{" 40.0 , -74.0 , 1000 "}}, "40.005,-74.0", true},
        {{C::Near{"40.0,-74.0"}}, "40.0,-74.0", false},
        {{C::Near{"40.0,-74.0,1000,5"}}, "40.0,-74.0", false},
        {{C::Near{"0,0,0"}}, "0,0", true},
        {{C::Near{"0,0,nan"}}, "0,0", false},
        {{C::Near{"0,0,inf"}}, "-89,179", true},
        {{C::Near{"0,0,1e9"}}, "nan,0", false},
    };
    for (const Case& c : cases) {
        // A failing row prints like "$gt '10' on 'abc'": the operator name and operands from
        // describe, then the value tested.
        EXPECT_EQ(matches(c.condition, c.value), c.expected)
            << describe(c.condition) << " on '" << c.value << "'";
    }
}

MetadataFilter where(std::string field, FilterCondition condition) {
    return MetadataFilter::Condition{std::move(field), std::move(condition)};
}

MetadataFilter all_of(std::vector<MetadataFilter> children) {
    return MetadataFilter::And{std::move(children)};
}

MetadataFilter any_of(std::vector<MetadataFilter> children) {
    return MetadataFilter::Or{std::move(children)};
}

// The rows fix what absence means: a condition on a field the metadata lacks is false even for Ne
// and Nin, and so is any condition when metadata is absent or empty. An And with no children is
// true even without metadata, as is a default-constructed filter, while an Or with no children is
// false. In "nested", the first Or holds through its empty And and the second through In ["2021"]
// on year "2021".
TEST(MetadataFilter, MatchesDocuments) {
    const std::optional<Metadata> none;
    const std::optional<Metadata> empty = Metadata{};
    const std::optional<Metadata> doc = Metadata{{"year", "2021"}, {"tag", "a"}};
    struct Case {
        const char* name;
        MetadataFilter filter;
        // Refers to one of none, empty or doc, locals declared before the array that outlive it,
        // so every row stays valid through the loop.
        const std::optional<Metadata>& metadata;
        bool expected;
    };
    const Case cases[] = {
        {"condition on a present field", where("tag", {C::Eq{"a"}}), doc, true},
        {"condition that fails", where("tag", {C::Eq{"b"}}), doc, false},
        {"Ne on a missing field", where("genre", {C::Ne{"x"}}), doc, false},
        {"Nin on a missing field", where("genre", {C::Nin{{}}}), doc, false},
        {"Ne without metadata", where("tag", {C::Ne{"x"}}), none, false},
        {"Nin without metadata", where("tag", {C::Nin{{"x"}}}), none, false},
        {"Ne on empty metadata", where("tag", {C::Ne{"x"}}), empty, false},
        {"empty And without metadata", all_of({}), none, true},
        {"empty And", all_of({}), doc, true},
        {"empty Or", any_of({}), doc, false},
        {"default filter", MetadataFilter(), none, true},
        {"And of two true", all_of({where("tag", {C::Eq{"a"}}), where("year", {C::Gte{"2020"}})}),
         doc, true},
        {"And with one false", all_of({where("tag", {C::Eq{"a"}}), where("year", {C::Lt{"2020"}})}),
         doc, false},
        {"Or with one true", any_of({where("tag", {C::Eq{"z"}}), where("year", {C::Gte{"2020"}})}),
         doc, true},
        {"Or of two false", any_of({where("tag", {C::Eq{"z"}}), where("year", {C::Lt{"2020"}})}),
         doc, false},
        {"nested",
         all_of({any_of({where("tag", {C::Eq{"z"}}), all_of({})}),
                 any_of({any_of({}), where("year", {C::In{{"2021"}}})})}),
         doc, true},
        {"nested, inner Or empty", all_of({where("tag", {C::Eq{"a"}}), any_of({})}), doc, false},
    };
    for (const Case& c : cases) EXPECT_EQ(matches(c.filter, c.metadata), c.expected) << c.name;
}

// The copy is And(tag $eq 'a', Or(And())), true on tag "a" because the empty And makes the Or
// true. Emptying the original in place and then replacing it with an empty Or must leave the copy
// matching. Copying that empty Or back over the copy must then make the copy fail as well.
TEST(MetadataFilter, CopiesAreIndependent) {
    MetadataFilter original = all_of({where("tag", {C::Eq{"a"}}), any_of({all_of({})})});
    MetadataFilter copy = original;
    // Clears the And's children directly through the variant, so any child shared with the copy
    // would vanish from the copy too.
    std::get<MetadataFilter::And>(original.node).children.clear();
    original = any_of({});
    const std::optional<Metadata> doc = Metadata{{"tag", "a"}};
    EXPECT_FALSE(matches(original, doc));
    EXPECT_TRUE(matches(copy, doc));
    copy = original;
    EXPECT_FALSE(matches(copy, doc));
}

// A chain of `depth` single-child nodes above one condition, built without recursion.
MetadataFilter chain(std::size_t depth, bool use_or, MetadataFilter leaf) {
    // Each pass moves the current filter into a fresh one-element vector and wraps it, so the leaf
    // ends deepest: depth 2 with use_or false gives And(And(leaf)). With one child per node, the
    // chain matches exactly when its leaf does.
    MetadataFilter filter = std::move(leaf);
    for (std::size_t i = 0; i < depth; ++i) {
        std::vector<MetadataFilter> children;
        children.push_back(std::move(filter));
        filter = use_or ? any_of(std::move(children)) : all_of(std::move(children));
    }
    return filter;
}

// Runs work on a thread with a small stack, so that any recursion over a deep tree overflows it
// whatever the optimiser makes of the frames.
void run_on_small_stack(const std::function<void()>& work) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer pthread_create needs. The
    // std::function arrives through the void* argument and is cast back here.
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work)),
              0);
    // Joining before returning keeps work, and everything it captures by reference, alive for the
    // whole run on the other thread.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Each chain is 100,000 nodes deep, once of And and once of Or. Building, matching, copying and
// assigning all happen inside the small-stack thread, and the chains are destroyed there as well
// when the lambda returns.
TEST(MetadataFilter, DeepTreesAreEvaluatedCopiedAndDestroyedWithoutRecursion) {
    constexpr std::size_t DEPTH = 100'000;
    const std::optional<Metadata> doc = Metadata{{"tag", "a"}};
    for (bool use_or : {false, true}) {
        SCOPED_TRACE(use_or ? "Or chain" : "And chain");
        run_on_small_stack([&] {
            MetadataFilter hit = chain(DEPTH, use_or, where("tag", {C::Eq{"a"}}));
            const MetadataFilter miss = chain(DEPTH, use_or, where("tag", {C::Eq{"b"}}));
            EXPECT_TRUE(matches(hit, doc));
            EXPECT_FALSE(matches(miss, doc));
            const MetadataFilter copy = hit;
            hit = miss;  // destroys the old chain, copies the other
            EXPECT_TRUE(matches(copy, doc));
            EXPECT_FALSE(matches(hit, doc));
        });
    }
}

}  // namespace
}  // namespace vorn::search
