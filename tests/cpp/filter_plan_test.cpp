// Filtered queries answered through the value index, checked against filtering every document.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/vector_batch.h"
#include "filter_show.h"
#include "search/filter.h"
#include "search/fusion.h"
#include "search/index.h"
#include "search/value_index.h"
#include "test_seed.h"

namespace vorn::search {
namespace {

using C = FilterCondition;

// The filter rules written plainly, over one document, recursively.
bool reference_matches(const MetadataFilter& filter, const std::optional<Metadata>& metadata) {
    // A condition fails for a document with no metadata or without the field; otherwise the
    // single-value matches() decides.
    if (const auto* condition = std::get_if<MetadataFilter::Condition>(&filter.node)) {
        if (!metadata) return false;
        const auto found = metadata->find(condition->field);
        return found != metadata->end() && matches(condition->condition, found->second);
    }
    if (const auto* all = std::get_if<MetadataFilter::And>(&filter.node)) {
        // all_of over no children is true, so an And with no children passes every document, even
        // one with no metadata.
        return std::all_of(
            all->children.begin(), all->children.end(),
            [&](const MetadataFilter& child) { return reference_matches(child, metadata); });
    }
    // Any node that is neither a condition nor an And must be an Or. any_of over none is false, so
    // an empty Or passes nothing.
    const auto& any = std::get<MetadataFilter::Or>(filter.node).children;
    return std::any_of(any.begin(), any.end(), [&](const MetadataFilter& child) {
        return reference_matches(child, metadata);
    });
}

// Numbers in several spellings, signed zeros, NaNs and infinities, texts that sort among them,
// and coordinates.
const char* const VALUES[] = {
    "1",        "1.0",          "01",          "-0",     "0",
    "+0",       "2.5",          "10",          "9",      "1e2",
    "100",      "nan",          "NaN",         "-nan",   "inf",
    "-inf",     "-1",           "abc",         "",       "a",
    "B",        "10a",          " 1",          "z",      "\xc3\xa9",
    "Infinity", "40.005,-74.0", "40.01,-74.0", "40,-74",
};
// "absent" is never set by metadata(), so any condition on it matches no document in the
// reference.
const char* const FIELDS[] = {"a", "b", "c", "loc", "absent"};
const char* const WORDS[] = {"river", "stone", "apple", "light", "cloud", "rivers", "a"};
// Near centres with three parts, with two parts, and one whose parts are not numbers.
const char* const CENTRES[] = {"40.0,-74.0,1000", "40,-74,100000", "40,-74", "x,y,z"};

class Random : public testing::Random {
  public:
    using testing::Random::Random;

    // One time in ten there is no metadata, and of the rest one in ten an empty map. Otherwise
    // fields a, b and c each appear with chance 0.7 and loc with chance 0.5, each with a value
    // from VALUES.
    std::optional<Metadata> metadata() {
        if (chance(0.1)) return std::nullopt;
        Metadata metadata;
        if (chance(0.1)) return metadata;
        for (const char* field : {"a", "b", "c"}) {
            if (chance(0.7)) metadata[field] = pick(VALUES);
        }
        if (chance(0.5)) metadata["loc"] = pick(VALUES);
        return metadata;
    }

    // Zero to four words, each followed by a space, so the text may be empty.
    std::string text() {
        std::string text;
        for (std::size_t i = below(5); i > 0; --i) text += std::string(pick(WORDS)) + " ";
        return text;
    }

    // At depth 0, or with chance 0.45, gives a single condition; otherwise an And or an Or of zero
    // to three children built at depth - 1. A call with depth 3 therefore nests at most three
    // combining nodes above its leaves.
    MetadataFilter filter(int depth) {
        if (depth == 0 || chance(0.45)) {
            MetadataFilter::Condition condition{pick(FIELDS), {}};
            const std::string operand = pick(VALUES);
            // Cases 0 to 7 pick the comparison and set operators, and the remaining value, 8,
            // gives Near.
            switch (below(9)) {
                case 0:
                    condition.condition.op = C::Eq{operand};
                    break;
                case 1:
                    condition.condition.op = C::Ne{operand};
                    break;
                case 2:
                    condition.condition.op = C::Gt{operand};
                    break;
                case 3:
                    condition.condition.op = C::Gte{operand};
                    break;
                case 4:
                    condition.condition.op = C::Lt{operand};
                    break;
                case 5:
                    condition.condition.op = C::Lte{operand};
                    break;
                case 6:
                    condition.condition.op = C::In{operands()};
                    break;
                case 7:
                    condition.condition.op = C::Nin{operands()};
                    break;
                default:
                    condition.condition.op = C::Near{pick(CENTRES)};
                    break;
            }
            return MetadataFilter(std::move(condition));
        }
        std::vector<MetadataFilter> children;
        for (std::size_t i = below(4); i > 0; --i) children.push_back(filter(depth - 1));
        if (chance(0.5)) return MetadataFilter(MetadataFilter::And{std::move(children)});
        return MetadataFilter(MetadataFilter::Or{std::move(children)});
    }

    std::vector<float> vector(std::size_t dimension) {
        // Small integers: exact scores, and many ties, which rank by position.
        std::vector<float> vector(dimension);
        // Each coordinate is one of -2, -1, 0, 1 and 2.
        for (float& x : vector) x = static_cast<float>(static_cast<int>(below(5)) - 2);
        return vector;
    }

  private:
    // Zero to three operands, so In and Nin with an empty list are tested too.
    std::vector<std::string> operands() {
        std::vector<std::string> operands;
        for (std::size_t i = below(4); i > 0; --i) operands.emplace_back(pick(VALUES));
        return operands;
    }
};

// The width of every row that add_random writes and of every query vector.
constexpr std::size_t DIMENSION = 4;

// The positions of a full ranking (one side alone, no filter) whose documents pass `filter`,
// the first `count` of them.
Ranked first_passing(const Index& index, const QueryParams& unfiltered,
                     const std::vector<DocumentInfo>& documents,
                     const std::unordered_map<std::string, std::size_t>& position_of,
                     const MetadataFilter& filter, std::size_t count) {
    // Asking for n results with no filter ranks every document on the side that alpha selects.
    const auto all = index.query(unfiltered);
    EXPECT_TRUE(all.has_value());
    Ranked kept;
    for (const QueryResultDocumentInfo& hit : all->docs) {
        if (kept.size() == count) break;
        // Throws if a hit's id is not among the listed documents, which stops the check.
        const std::size_t position = position_of.at(hit.id);
        if (reference_matches(filter, documents[position].metadata)) {
            // Keeps the unfiltered score, since a filter must not change a document's score on one
            // side.
            kept.push_back({position, hit.score});
        }
    }
    return kept;
}

// Ids and exact score bits of the hits, comparable and printable.
std::vector<std::pair<std::string, std::uint32_t>> shown(const std::vector<std::string>& ids,
                                                         const std::vector<float>& scores) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Bit patterns compare exactly, so a change in rounding or the sign of a zero shows as a
        // mismatch.
        out.emplace_back(ids[i], std::bit_cast<std::uint32_t>(scores[i]));
    }
    return out;
}

// The same of a query's hits.
std::vector<std::pair<std::string, std::uint32_t>> shown(const SearchResult& result) {
    std::vector<std::string> ids;
    std::vector<float> scores;
    for (const QueryResultDocumentInfo& hit : result.docs) {
        ids.push_back(hit.id);
        scores.push_back(hit.score);
    }
    return shown(ids, scores);
}

// A filtered query equals ranking every document on each side, keeping the first candidates
// whose documents pass a plain evaluation of the filter, and fusing those.
void expect_filtered_query_exact(const Index& index, Random& random) {
    // Positions in this list are the positions that the Scored entries refer to.
    const std::vector<DocumentInfo> documents = index.get_documents(std::nullopt);
    const std::size_t n = documents.size();
    std::unordered_map<std::string, std::size_t> position_of;
    for (std::size_t i = 0; i < n; ++i) position_of.emplace(documents[i].id, i);

    const MetadataFilter filter = random.filter(3);
    const std::vector<float> vector = random.vector(DIMENSION);
    const std::string text = random.pick(WORDS) + std::string(" ") + random.pick(WORDS);
    // n + 2 asks for more hits than there are documents.
    const std::size_t top_ks[] = {1, 3, 10, n + 2};
    const std::size_t top_k = random.pick(top_ks);
    const float alphas[] = {0.0f, 0.5f, 1.0f};
    const float alpha = random.pick(alphas);
    SCOPED_TRACE(describe(filter) + ", top_k " + std::to_string(top_k) + ", alpha " +
                 std::to_string(alpha) + ", " + std::to_string(n) + " documents");

    const auto result = index.query({text, top_k, vector, &filter, alpha});
    ASSERT_TRUE(result.has_value());
    // In a batch, beside another query sharing its filter, the query gives the same result.
    const std::vector<float> reversed(vector.rbegin(), vector.rend());
    const QueryParams batch[] = {{text, top_k, reversed, &filter, alpha},
                                 {text, top_k, vector, &filter, alpha}};
    const auto batched = index.query_batch(batch);
    ASSERT_TRUE(batched.has_value());
    ASSERT_EQ(shown(batched->at(1)), shown(*result));

    Ranked expected;
    // With no documents the expected list stays empty, so the query must return no hits.
    if (n > 0) {
        // Only a hybrid query takes twice top_k candidates per side, capped at n. For example
        // top_k 3 over 10 documents gives 6, and top_k n + 2 gives n. Pure vector or keyword
        // queries take top_k.
        const std::size_t candidates = alpha > 0 && alpha < 1 ? std::min(2 * top_k, n) : top_k;
        // Alpha 1.0 with no filter gives the vector side's full ranking, from which the first
        // passing documents are taken; that side is skipped when alpha is 0.
        const Ranked by_vector = alpha > 0
                                     ? first_passing(index, {text, n, vector, nullptr, 1.0f},
                                                     documents, position_of, filter, candidates)
                                     : Ranked{};
        // Alpha 0.0 gives the keyword side alone, skipped when alpha is 1.
        const Ranked by_keyword = alpha < 1
                                      ? first_passing(index, {text, n, vector, nullptr, 0.0f},
                                                      documents, position_of, filter, candidates)
                                      : Ranked{};
        // Alpha 0 fuses only the keyword list and alpha 1 only the embedding list; anything
        // between takes the hybrid union of both.
        if (alpha <= 0) {
            const NamedList keyword{"keyword", by_keyword};
            expected = reciprocal_rank_fusion({}, {&keyword, 1}, top_k, RRF_K, alpha);
        } else if (alpha >= 1) {
            const NamedList embedding{"embedding", by_vector};
            expected = reciprocal_rank_fusion({&embedding, 1}, {}, top_k, RRF_K, alpha);
        } else {
            expected =
                reciprocal_rank_fusion_hybrid_union(by_vector, by_keyword, top_k, RRF_K, alpha);
        }
    }
    std::vector<std::string> expected_ids;
    std::vector<float> expected_scores;
    // Maps each fused position back to its document's id for comparison.
    for (const Scored& hit : expected) {
        expected_ids.push_back(documents[hit.position].id);
        expected_scores.push_back(hit.score);
    }
    ASSERT_EQ(shown(*result), shown(expected_ids, expected_scores));
}

void add_random(Index& index, Random& random) {
    std::vector<DocumentInfo> documents;
    VectorBatch vectors;
    // Usually one to six documents; one batch in ten has up to sixty. Ids come from d0 to d89, so
    // adds often meet ids already held.
    for (std::size_t i = 1 + random.below(random.chance(0.1) ? 60 : 6); i > 0; --i) {
        // Ids from a small pool, so that adds often replace.
        documents.push_back(
            {"d" + std::to_string(random.below(90)), random.text(), random.metadata(), {}});
        const std::vector<float> vector = random.vector(DIMENSION);
        // One row per document, in the same order as the documents.
        std::copy(vector.begin(), vector.end(), vectors.append_rows(1, DIMENSION));
    }
    const std::optional<bool> upserts[] = {std::nullopt, true, false};
    ASSERT_TRUE(index.add_documents(std::move(documents), &vectors, random.pick(upserts)));
}

void delete_random(Index& index, Random& random) {
    std::vector<std::string> ids;
    // Usually one to four ids, sometimes up to forty; they may repeat or name no held document.
    for (std::size_t i = 1 + random.below(random.chance(0.1) ? 40 : 4); i > 0; --i) {
        ids.push_back("d" + std::to_string(random.below(90)));
    }
    index.delete_documents(ids);
}

// Each step adds 55% of the time, deletes 30%, restores 10%, clears 2% and otherwise leaves the
// index as is, then runs eight random filtered queries.
TEST(FilterPlans, FilteredQueriesEqualFilteringEveryDocument) {
    Random random(testing::test_seed("filter plans"));
    Index index("plans", VornModel::Custom);
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::size_t choice = random.below(100);
        if (choice < 55) {
            add_random(index, random);
        } else if (choice < 85) {
            delete_random(index, random);
        } else if (choice < 95) {
            // A restore builds the value index afresh.
            ASSERT_TRUE(index.deserialize(index.serialize(), index.get_documents(std::nullopt)));
        } else if (choice < 97) {
            index.clear();
        }
        for (int q = 0; q < 8; ++q) {
            expect_filtered_query_exact(index, random);
            // ASSERT failures inside the helper only end the helper, so the test checks for them
            // itself and stops.
            if (HasFatalFailure()) return;
        }
    }
}

// Fifty documents, of which those whose number is a multiple of 3 are tagged "b"; seventeen pass
// the leaf, enough to fill the ten requested hits.
TEST(FilterPlans, DeepFiltersSelectAsTheirLeaf) {
    Index index("deep", VornModel::Custom);
    std::vector<DocumentInfo> documents;
    VectorBatch vectors;
    for (int i = 0; i < 50; ++i) {
        // Appended rather than "d" + ...: g++ 12 warns falsely (-Wrestrict) on that form here.
        std::string id = "d";
        id += std::to_string(i);
        documents.push_back({std::move(id), "river", Metadata{{"tag", i % 3 ? "a" : "b"}}, {}});
        // Row i scores i % 7 plus 0.5 against the query, so the vector side has many ties.
        const float row[2] = {static_cast<float>(i % 7), 1.0f};
        std::copy(row, row + 2, vectors.append_rows(1, 2));
    }
    ASSERT_TRUE(index.add_documents(std::move(documents), &vectors, std::nullopt));
    const MetadataFilter leaf(MetadataFilter::Condition{"tag", {C::Eq{"b"}}});
    const std::vector<float> query = {1.0f, 0.5f};
    const auto ids = [&](const MetadataFilter& filter) {
        const auto result = index.query({"river", 10, query, &filter, 0.5f});
        std::vector<std::string> found;
        for (const auto& hit : result->docs) found.push_back(hit.id);
        return found;
    };
    const std::vector<std::string> expected = ids(leaf);
    EXPECT_EQ(expected.size(), 10u);
    // Shallow trees go through the value index, deep ones are tested document by document.
    for (const std::size_t depth : {1, 63, 64, 100'000}) {
        for (const bool use_or : {false, true}) {
            MetadataFilter filter = leaf;
            // Wraps the leaf in single-child nodes, depth times; one child under an And or an Or
            // passes the same documents as the child itself.
            for (std::size_t i = 0; i < depth; ++i) {
                std::vector<MetadataFilter> children;
                children.push_back(std::move(filter));
                if (use_or) {
                    filter = MetadataFilter(MetadataFilter::Or{std::move(children)});
                } else {
                    filter = MetadataFilter(MetadataFilter::And{std::move(children)});
                }
            }
            // Each depth and kind of wrapper must give the same ids, in the same order, as the
            // bare leaf.
            EXPECT_EQ(ids(filter), expected) << depth << (use_or ? " Or" : " And");
        }
    }
}

// Documents whose values exercise each way a value can order, with the positions each
// condition on field "v" must select.
TEST(ValueIndex, SelectsWhatEachConditionMatches) {
    // Positions 7, 8 and 9 hold no "v" (another field, an empty map, no metadata), so no condition
    // on "v" selects them, not even Ne or Nin.
    const std::vector<std::optional<Metadata>> metadata = {
        Metadata{{"v", "9"}},   Metadata{{"v", "10"}}, Metadata{{"v", "abc"}},
        Metadata{{"v", "-0"}},  Metadata{{"v", "0"}},  Metadata{{"v", "nan"}},
        Metadata{{"v", "1e2"}}, Metadata{{"w", "10"}}, Metadata{},
        std::nullopt,           Metadata{{"v", "10"}}, Metadata{{"v", "40.005,-74.0"}},
    };
    std::vector<DocumentInfo> documents;
    // Ids and texts are empty; only the metadata matters to the value index.
    for (const auto& m : metadata) documents.push_back({"", "", m, {}});
    ValueIndex index;
    index.assign(documents);
    struct Case {
        C condition;
        std::vector<std::uint32_t> expected;
    };
    // With a numeric operand, "1e2" counts as 100 and passes Gt "10" while "9" fails. Against the
    // text operand "5x", bytes decide instead: "9", "abc" and "nan" sort above it, while "10" and
    // "1e2" sort below.
    const Case cases[] = {
        {{C::Eq{"10"}}, {1, 10}},
        {{C::Eq{"10.0"}}, {}},
        {{C::Ne{"10"}}, {0, 2, 3, 4, 5, 6, 11}},
        // Numbers against a number compare as numbers; "abc" and the coordinates as bytes.
        {{C::Gt{"10"}}, {2, 5, 6, 11}},
        {{C::Gte{"10"}}, {1, 2, 5, 6, 10, 11}},
        {{C::Lt{"10"}}, {0, 3, 4}},
        {{C::Lte{"0"}}, {3, 4}},
        {{C::Lt{"0"}}, {3}},
        {{C::Gt{"9"}}, {1, 2, 5, 6, 10}},
        {{C::Gt{"nan"}}, {}},
        {{C::Lt{"nan"}}, {0, 1, 2, 3, 4, 6, 10, 11}},
        // A text operand compares every value as bytes.
        {{C::Gt{"5x"}}, {0, 2, 5}},
        {{C::Lt{"a"}}, {0, 1, 3, 4, 6, 10, 11}},
        {{C::In{{"9", "abc", "x"}}}, {0, 2}},
        {{C::In{{}}}, {}},
        {{C::Nin{{"10", "nan"}}}, {0, 2, 3, 4, 6, 11}},
        {{C::Nin{{}}}, {0, 1, 2, 3, 4, 5, 6, 10, 11}},
    };
    for (const Case& c : cases) {
        const MetadataFilter filter(MetadataFilter::Condition{"v", c.condition});
        // Selects over all twelve positions. Every case here must be exact and give ascending
        // positions.
        const FilterRows selected = index.select(filter, documents.size());
        EXPECT_TRUE(selected.exact) << describe(filter);
        EXPECT_EQ(selected.rows.members(), c.expected) << describe(filter);
        // Cross-checks each position against the plain rules, which also catches a wrong expected
        // list.
        for (std::size_t position = 0; position < documents.size(); ++position) {
            EXPECT_EQ(selected.rows.contains(position),
                      reference_matches(filter, documents[position].metadata))
                << describe(filter) << " at " << position;
        }
    }
    // Distances are tested per document: every holder of the field is a candidate.
    const MetadataFilter near(MetadataFilter::Condition{"v", {C::Near{"40.0,-74.0,1000"}}});
    // Near is not exact: the nine documents that hold "v" (all but 7, 8 and 9) come back as
    // candidates, whatever their value.
    const FilterRows candidates = index.select(near, documents.size());
    EXPECT_FALSE(candidates.exact);
    EXPECT_EQ(candidates.rows.count(), 9u);
}

}  // namespace
}  // namespace vorn::search
