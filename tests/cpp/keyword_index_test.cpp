/*
 * Tests how document text is collected, and tests KeywordIndex, whose scores follow BM25.
 * ReferenceBm25 recomputes the scores directly from tokenized text in float, and results are
 * compared through shown, which prints each score's exact bits, so positions, order and scores
 * must all match bit for bit. The cases cover white-space trimming, edge cases of queries and
 * limits, a corpus scored by hand, removal with unnormalised positions, long and short postings,
 * and random sequences of append, update, replace, remove, assign and clear. Each sequence is
 * compared against a fresh build, including filtered searches and searches restricted to a RowSet.
 */
#include "search/keyword_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/unicode_space.h"
#include "search/document_text.h"
#include "text/tokenizer.h"

namespace vorn::search {
namespace {

DocumentInfo document(std::string text, std::optional<Metadata> metadata = std::nullopt) {
    // Every document gets the same id and no embedding; only text and metadata matter to the index
    // tests.
    return {"id", std::move(text), std::move(metadata), std::nullopt};
}

std::vector<DocumentInfo> documents_of(const std::vector<std::string>& texts) {
    std::vector<DocumentInfo> documents;
    for (const std::string& text : texts) documents.push_back(document(text));
    return documents;
}

// "position:score" per hit, the score with its exact bits, so that equal texts mean equal floats.
std::string shown(const Ranked& ranked) {
    std::string out;
    for (const Scored& hit : ranked) {
        if (!out.empty()) out += ' ';
        char bits[16];
        // The buffer holds the 8 hex digits plus the terminating NUL.
        std::snprintf(bits, sizeof bits, "%08x", std::bit_cast<std::uint32_t>(hit.score));
        out += std::to_string(hit.position) + ':' + std::to_string(hit.score) + '/' + bits;
    }
    return out;
}

// BM25 over the documents written out plainly, one document at a time, in 32-bit floats.
class ReferenceBm25 {
  public:
    // A document whose collected text is empty is skipped entirely and does not count toward N,
    // the document frequencies or the average length. The documents kept retain their original
    // positions. df counts each distinct term once per document. The average is computed in double
    // and then narrowed to float, and it falls back to 256 when there is nothing indexed or the
    // total length is zero.
    explicit ReferenceBm25(const std::vector<DocumentInfo>& documents) {
        std::uint64_t total = 0;
        for (std::size_t position = 0; position < documents.size(); ++position) {
            const std::string text = collect_document_text(documents[position]);
            if (text.empty()) continue;
            Indexed indexed{position, 0, {}};
            for (const std::string& token : text::tokenize(text)) {
                ++indexed.counts[token];
                ++indexed.length;
            }
            for (const auto& entry : indexed.counts) ++df_[entry.first];
            total += indexed.length;
            indexed_.push_back(std::move(indexed));
        }
        if (!indexed_.empty()) {
            average_ = static_cast<float>(static_cast<double>(total) /
                                          static_cast<double>(indexed_.size()));
        }
        if (!(average_ > 0.0f)) average_ = 256.0f;
    }

    // Every document with a query term, best first, equal scores by position.
    Ranked rank_all(std::string_view query) const {
        Ranked out;
        // A query made only of white space returns nothing without being tokenized.
        if (trim_white_space(query).empty()) return out;
        // Repeated query tokens are kept, so a repeated term adds its contribution again.
        const std::vector<std::string> tokens = text::tokenize(query);
        const float k1 = 1.2f;
        const float b = 0.75f;
        const float n = static_cast<float>(indexed_.size());
        for (const Indexed& document : indexed_) {
            float score = 0.0f;
            bool matched = false;
            for (const std::string& token : tokens) {
                const auto count = document.counts.find(token);
                if (count == document.counts.end()) continue;
                matched = true;
                const float df = static_cast<float>(df_.at(token));
                // In this form idf stays positive even for a term in every document. For example,
                // with N = 3 and df = 3, idf is log(1 + 0.5/3.5), about 0.13353.
                const float idf = std::log(1.0f + (n - df + 0.5f) / (df + 0.5f));
                const float tf = static_cast<float>(count->second);
                const float length = static_cast<float>(document.length);
                // For a document of length 2 with average 2 and tf 1, w = 2.2 / (1 + 1.2 * 1) = 1,
                // so "cat" in "cat dog" scores exactly its idf, 0.13353.
                const float w = tf * (k1 + 1.0f) / (tf + k1 * (1.0f - b + b * length / average_));
                score += idf * w;
            }
            // A document is listed only if it contains at least one query token.
            if (matched) out.push_back({document.position, score});
        }
        // Scores are first compared through total_order_key and ordered by scores_higher. Only
        // scores with equal keys fall back to ascending position.
        std::sort(out.begin(), out.end(), [](const Scored& x, const Scored& y) {
            if (total_order_key(x.score) != total_order_key(y.score)) {
                return scores_higher(x.score, y.score);
            }
            return x.position < y.position;
        });
        return out;
    }

  private:
    // length is the document's token count and counts maps each token to its occurrences. position
    // indexes the caller's document list, skipped documents included.
    struct Indexed {
        std::size_t position;
        std::uint32_t length;
        std::map<std::string, std::uint32_t> counts;
    };
    std::vector<Indexed> indexed_;
    // This is the number of indexed documents that contain each term.
    std::map<std::string, std::uint32_t> df_;
    float average_ = 256.0f;
};

// Truncating the reference ranking to the limit gives what a search with that limit should return.
Ranked first(Ranked ranked, std::size_t limit) {
    if (ranked.size() > limit) ranked.resize(limit);
    return ranked;
}

// The body text is trimmed, then each metadata key and value is trimmed. Empty pieces are dropped
// and the rest are joined with single spaces, with metadata in key order. Only outer white space
// is removed, and stray or truncated UTF-8 bytes are not treated as white space.
TEST(DocumentText, CollectsTrimmedTextAndMetadata) {
    // Every White_Space code point, UTF-8 encoded.
    const std::string all_spaces =
        "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
        "\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
    struct Case {
        std::string text;
        std::optional<Metadata> metadata;
        std::string expected;
    };
    const Case cases[] = {
        {" hello ", Metadata{{"color", "red"}}, "hello color red"},
        {"x", Metadata{{"tag", "   "}}, "x tag"},
        {"", Metadata{{"", "x"}}, "x"},
        {"", Metadata{{" ", " "}}, ""},
        {"body", Metadata{}, "body"},
        {"  ", std::nullopt, ""},
        {"", Metadata{{" k ", " v "}, {"k2", ""}, {"", ""}, {"z", "last"}}, "k v k2 z last"},
        {all_spaces + "a b" + all_spaces, std::nullopt, "a b"},
        {"\u00a0inner\u3000space\u2029", Metadata{{"\u2003key", "value\u0085"}},
         "inner\u3000space key value"},
        // Not white space: zero width space, word joiner, a lone continuation byte.
        {"\u200bx\u2060", std::nullopt, "\u200bx\u2060"},
        {"\x80 x \xa0", std::nullopt, "\x80 x \xa0"},
        {"x\xe2\x80", std::nullopt, "x\xe2\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(collect_document_text(document(c.text, c.metadata)), c.expected)
            << "text: '" << c.text << "'";
    }
    EXPECT_EQ(metadata_to_string(std::nullopt), "");
    EXPECT_EQ(metadata_to_string(Metadata{{"b", "2"}, {"a", "1"}}), "a 1 b 2");
    EXPECT_EQ(trim_white_space(all_spaces), "");
}

// Each case checks both the positions of the hits and that their scores match the reference bit
// for bit after truncation to the limit. This covers stop-word-only queries, stemming, a limit of
// 0 and an empty index.
TEST(KeywordIndex, FollowsTheTextAndQueryRules) {
    struct Case {
        std::vector<DocumentInfo> documents;
        std::string query;
        std::size_t limit;
        std::vector<std::size_t> positions;
    };
    const Case cases[] = {
        // An empty document keeps its position but is never a hit.
        {{document(""), document("cat")}, "cat", 10, {1}},
        {{document(" \u00a0"), document("cat"), document("")}, "cat", 10, {1}},
        {{document(" hello ", Metadata{{"color", "red"}})}, "red", 10, {0}},
        {{document(" hello ", Metadata{{"color", "red"}})}, "color hello", 10, {0}},
        {{document("dog", Metadata{{"tag", "   "}})}, "tag", 10, {0}},
        {{document("dog", Metadata{{"", "x"}})}, "x", 10, {0}},
        {{document("the cat"), document("of and")}, "the of and", 10, {}},
        {{document("cat ran"), document("dog")}, "running cats", 10, {0}},
        {{document("cat")}, "", 1000, {}},
        {{document("cat")}, " \t\u3000 ", 1000, {}},
        {{document("cat")}, "cat", 0, {}},
        {{document("cat"), document("cat"), document("cat")}, "cat", 2, {0, 1}},
        {{}, "cat", 10, {}},
    };
    for (const Case& c : cases) {
        KeywordIndex index;
        index.assign(c.documents);
        EXPECT_EQ(index.size(), c.documents.size());
        std::vector<std::size_t> positions;
        for (const Scored& hit : index.search(c.query, c.limit)) positions.push_back(hit.position);
        EXPECT_EQ(positions, c.positions) << "query: '" << c.query << "' limit " << c.limit;
        EXPECT_EQ(shown(index.search(c.query, c.limit)),
                  shown(first(ReferenceBm25(c.documents).rank_all(c.query), c.limit)))
            << "query: '" << c.query << "'";
    }
}

TEST(KeywordIndex, StemsQueryAndRepeatsCountAgain) {
    KeywordIndex index;
    index.assign(documents_of({"cat ran", "a cat and a cat and a dog", "dogs"}));
    const Ranked cat = index.search("cat", 10);
    ASSERT_EQ(cat.size(), 2u);
    // "running" stems to run, which no document holds ("ran" stays ran): only cat scores.
    EXPECT_EQ(shown(index.search("running cats", 10)), shown(cat));
    // Adding the same float contribution twice gives exactly twice the sum, which is why the
    // doubled score can be compared with EXPECT_EQ.
    const Ranked twice = index.search("cat cat", 10);
    ASSERT_EQ(twice.size(), cat.size());
    for (std::size_t i = 0; i < cat.size(); ++i) {
        EXPECT_EQ(twice[i].position, cat[i].position);
        EXPECT_EQ(twice[i].score, 2.0f * cat[i].score);
    }
}

TEST(KeywordIndex, ScoresATinyCorpusByHand) {
    // N = 3 (the empty document is not indexed), lengths 2, 1, 3, avgdl = 2;
    // df(cat) = 3, df(dog) = 1, df(fish) = 1.
    const std::vector<DocumentInfo> documents =
        documents_of({"cat dog", "cat", "", "fish fish cat"});
    struct Case {
        std::string query;
        std::vector<Scored> expected;
    };
    // "cat" in document 1 (length 1): w = 2.2 / (1 + 1.2 * (0.25 + 0.75 * 0.5)) = 2.2 / 1.75,
    // about 1.2571. Multiplied by idf 0.13353 this gives 0.16787, which outranks the longer
    // documents.
    const Case cases[] = {
        {"cat", {{1, 0.16786803644f}, {0, 0.13353139262f}, {3, 0.11085625048f}}},
        {"fish", {{3, 1.18236951048f}}},
        {"dog cat", {{0, 1.11436064564f}, {1, 0.16786803644f}, {3, 0.11085625048f}}},
        {"cat fish", {{3, 1.29322576096f}, {1, 0.16786803644f}, {0, 0.13353139262f}}},
        {"bird", {}},
    };
    KeywordIndex index;
    index.assign(documents);
    const ReferenceBm25 reference(documents);
    for (const Case& c : cases) {
        const Ranked got = index.search(c.query, 10);
        EXPECT_EQ(shown(got), shown(reference.rank_all(c.query))) << "query: " << c.query;
        ASSERT_EQ(got.size(), c.expected.size()) << "query: " << c.query;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].position, c.expected[i].position) << "query: " << c.query;
            // The hand-computed numbers are decimal approximations, so they are compared within a
            // tolerance; exactness is checked against the reference above.
            EXPECT_NEAR(got[i].score, c.expected[i].score, 1e-6) << "query: " << c.query;
        }
    }
}

TEST(KeywordIndex, RemoveNormalisesPositions) {
    const std::vector<DocumentInfo> documents = documents_of({"a0", "b1", "c2", "d3", "e4", "f5"});
    KeywordIndex index;
    index.assign(documents);
    // The positions are unsorted, repeat one position and include one out of range. The result
    // must equal removing positions 1 and 4 only.
    const std::size_t positions[] = {4, 1, 1, 99};
    index.remove(positions);
    // A replace at a position beyond the size leaves the index as it was, which the comparison
    // with the fresh four-document build confirms.
    index.replace(17, document("ignored"));
    KeywordIndex fresh;
    fresh.assign(documents_of({"a0", "c2", "d3", "f5"}));
    ASSERT_EQ(index.size(), 4u);
    for (const char* query : {"a0", "b1", "c2 d3", "e4 f5"}) {
        EXPECT_EQ(shown(index.search(query, 10)), shown(fresh.search(query, 10)))
            << "query: " << query;
    }
}

// Slots thousands apart and counts of 16 and more take the long form of a posting, and a term
// in most documents scores from the table of its common counts; a removal that compacts rewrites
// the lists in place, the long gaps shrinking into short ones. Scores stay bit for bit those of
// BM25 written out, before and after each edit.
TEST(KeywordIndex, ScoresShortAndLongPostingsAlike) {
    // Each pair is a position and the number of extra "zeta" tokens appended to that document.
    const std::size_t slots[][2] = {{0, 1},      {1, 15},       {4200, 16}, {4201, 128},
                                    {9000, 300}, {9001, 20000}, {9100, 3}};
    std::vector<std::string> texts(9200);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Counts of "common" from 1 to 20, and some forty lengths.
        for (std::size_t k = 0; k <= i % 20; ++k) texts[i] += "common ";
        // The tail of i % 3 x's adds the token "x" or "xx" to some documents and nothing to
        // others, varying the lengths.
        texts[i] += "filler" + std::to_string(i % 13) + ' ' + std::string(i % 3, 'x');
    }
    for (const auto& [position, times] : slots) {
        for (std::size_t k = 0; k < times; ++k) texts[position] += " zeta";
    }
    std::vector<DocumentInfo> documents = documents_of(texts);
    KeywordIndex index;
    index.assign(documents);
    // The reference is rebuilt from the current documents on each call, so it always reflects the
    // latest edits.
    const auto expect_reference_scores = [&](const char* step) {
        const ReferenceBm25 reference(documents);
        for (const char* query : {"zeta", "common", "zeta common filler7", "filler12 xx"}) {
            EXPECT_EQ(shown(index.search(query, 12)), shown(first(reference.rank_all(query), 12)))
                << step << ", query: " << query;
        }
    };
    expect_reference_scores("assigned");
    // A third of the documents, between the first two holders of "zeta" and the next.
    std::vector<std::size_t> removed;
    for (std::size_t position = 2; position < 3100; ++position) removed.push_back(position);
    index.remove(removed);
    // The document list is cut the same way as the index, so the reference scores the same corpus.
    documents.erase(documents.begin() + 2, documents.begin() + 3100);
    expect_reference_scores("removed");
    // The replacements at position 1 and at the last position give two more documents many "zeta"
    // tokens.
    for (const std::size_t position : {std::size_t{1}, documents.size() - 1}) {
        documents[position] = document("zeta zeta common");
        index.replace(position, documents[position]);
    }
    expect_reference_scores("replaced");
}

// Edits in random order keep the scores of a fresh build, bit for bit, and the filtered search
// asks only the leading candidates.
class RandomEdits {
  public:
    // The vocabulary has 10 * 10 * 4 = 400 words.
    explicit RandomEdits(std::uint32_t seed) : random_(seed) {
        // Syllable words, skewed towards the first ones so that some terms are common, some rare.
        const char* const syllables[] = {"ka", "lo", "mi", "nu", "pe",
                                         "ro", "su", "ti", "vo", "zu"};
        for (const char* first : syllables) {
            for (const char* second : syllables) {
                for (const char* third : {"b", "d", "g", "x"}) {
                    vocabulary_.push_back(std::string(first) + second + third);
                }
            }
        }
    }

    std::string word() {
        std::uniform_int_distribution<std::size_t> pick(0, vocabulary_.size() - 1);
        // Taking the smallest of three uniform picks favours early words.
        return vocabulary_[std::min({pick(random_), pick(random_), pick(random_)})];
    }

    std::string words(std::size_t most) {
        std::string out;
        for (std::size_t i = std::uniform_int_distribution<std::size_t>(0, most)(random_); i > 0;
             --i) {
            // "the" is mixed in at times as a word that yields no term, as the stop-word cases
            // above show.
            out += word() + (chance(0.1) ? " the " : " ");
        }
        return out;
    }

    DocumentInfo random_document() {
        // About one document in twenty collects to empty text, which keeps positions that are
        // never indexed.
        if (chance(0.05)) return document(chance(0.5) ? "" : " \u00a0 ");
        std::optional<Metadata> metadata;
        if (chance(0.3)) {
            metadata.emplace();
            (*metadata)[chance(0.2) ? " " : word()] = chance(0.2) ? "" : word();
        }
        return document(words(12), std::move(metadata));
    }

    std::vector<DocumentInfo> random_documents(std::size_t count) {
        std::vector<DocumentInfo> documents;
        for (std::size_t i = 0; i < count; ++i) documents.push_back(random_document());
        return documents;
    }

    std::string random_query() {
        std::string query = words(4);
        if (chance(0.2)) query += " unknownword";
        if (chance(0.2)) {
            // The same word twice: repeated query words count twice.
            const std::string repeated = word();
            query.append(" ").append(repeated).append(" ").append(repeated);
        }
        return query;
    }

    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    // n must be at least 1. Every caller reaches it with a non-empty list because the edit loop
    // appends whenever the documents are empty.
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

  private:
    std::mt19937 random_;
    std::vector<std::string> vocabulary_;
};

// The edited index, a fresh build and the reference must agree. Each check uses four random
// queries, each with a limit picked from 1, 3, 10 and one past the size.
void expect_matches_fresh_build(const KeywordIndex& index, const std::vector<DocumentInfo>& docs,
                                RandomEdits& random) {
    ASSERT_EQ(index.size(), docs.size());
    KeywordIndex fresh;
    fresh.assign(docs);
    const ReferenceBm25 reference(docs);
    for (int q = 0; q < 4; ++q) {
        const std::string query = random.random_query();
        const std::size_t limits[] = {1, 3, 10, docs.size() + 1};
        const std::size_t limit = limits[random.below(4)];
        const Ranked all = reference.rank_all(query);
        const std::string expected = shown(first(all, limit));
        ASSERT_EQ(shown(index.search(query, limit)), expected) << "query: " << query;
        ASSERT_EQ(shown(fresh.search(query, limit)), expected) << "query: " << query;

        // A filter that takes about a third of the documents.
        const std::size_t salt = random.below(3);
        const auto takes = [salt](std::size_t position) { return (position + salt) % 3 == 0; };
        Ranked filtered;
        // The expected filtered result takes accepted hits from the full ranking in order until
        // the limit is reached, so filtering must happen before truncation, not after.
        for (const Scored& hit : all) {
            if (filtered.size() == limit) break;
            if (takes(hit.position)) filtered.push_back(hit);
        }
        std::size_t asked = 0;
        const Ranked got = index.search(query, limit, [&](std::size_t position) {
            ++asked;
            return takes(position);
        });
        ASSERT_EQ(shown(got), shown(filtered)) << "filtered query: " << query;
        // The filter is asked lazily: never about a document that scored nothing.
        std::size_t matching = 0;
        // This counts the hits with a positive score, which is the most the filter may be asked
        // about.
        for (const Scored& hit : all) matching += hit.score > 0.0f;
        ASSERT_LE(asked, matching) << "filtered query: " << query;

        // The same documents as a set: the others are passed over before they are scored.
        RowSet only(docs.size());
        std::vector<std::uint32_t> taken;
        for (std::uint32_t position = 0; position < docs.size(); ++position) {
            if (takes(position)) taken.push_back(position);
        }
        only.insert(taken);
        ASSERT_EQ(shown(index.search(query, limit, nullptr, &only)), shown(filtered))
            << "query over a set: " << query;
    }
}

TEST(KeywordIndex, EditsScoreLikeAFreshBuild) {
    // Fixed seeds make every run repeat the same sequence of edits.
    for (const std::uint32_t seed : {1u, 2u, 3u, 20240611u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomEdits random(seed);
        // Large enough for the parallel build and for both dense and sparse queries.
        std::vector<DocumentInfo> documents = random.random_documents(700);
        KeywordIndex index;
        index.assign(documents);
        expect_matches_fresh_build(index, documents, random);
        for (int step = 0; step < 120; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // Roughly 30% of steps append, 10% update a batch, 15% replace, 35% remove, 7%
            // reassign and 3% clear.
            const std::size_t choice = random.below(100);
            if (choice < 30 || documents.empty()) {
                documents.push_back(random.random_document());
                index.append(documents.back());
            } else if (choice < 40) {
                // A batch: a few replacements, then appends (sometimes enough to go parallel).
                std::vector<std::size_t> replaced;
                for (int i = 0; i < 4; ++i) replaced.push_back(random.below(documents.size()));
                // The replaced positions are sorted and unique before being handed to update.
                std::sort(replaced.begin(), replaced.end());
                replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
                for (const std::size_t position : replaced) {
                    documents[position] = random.random_document();
                }
                const std::size_t first_new = documents.size();
                const std::size_t appended = random.chance(0.3) ? 600 : random.below(5);
                for (std::size_t i = 0; i < appended; ++i) {
                    documents.push_back(random.random_document());
                }
                // update receives the whole new document list, the positions that changed, and the
                // position of the first appended document.
                index.update(documents, replaced, first_new);
            } else if (choice < 55) {
                const std::size_t position = random.below(documents.size());
                documents[position] = random.random_document();
                index.replace(position, documents[position]);
            } else if (choice < 90) {
                // Mostly a few documents, sometimes a quarter of them.
                const std::size_t count = random.chance(0.15) ? documents.size() / 4 + 1 : 3;
                std::vector<std::size_t> positions;
                for (std::size_t i = 0; i < count; ++i) {
                    positions.push_back(random.below(documents.size()));
                }
                std::sort(positions.begin(), positions.end());
                positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
                // Erasing from the highest position down keeps the lower positions valid. The
                // index gets the same sorted, unique list in a single call.
                for (auto position = positions.rbegin(); position != positions.rend(); ++position) {
                    documents.erase(documents.begin() + static_cast<std::ptrdiff_t>(*position));
                }
                index.remove(positions);
            } else if (choice < 97) {
                documents = random.random_documents(random.below(800));
                index.assign(documents);
            } else {
                documents.clear();
                index.clear();
            }
            expect_matches_fresh_build(index, documents, random);
            // A failed ASSERT inside the helper returns only from the helper, so this check stops
            // the remaining steps.
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace vorn::search
