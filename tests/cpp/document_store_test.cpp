// The index's document store, and the documents an index hands out after edits, each checked
// against a plain list of documents edited alongside.
#include "search/document_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/vector_batch.h"
#include "search/index.h"
#include "test_seed.h"

namespace vorn::search {
namespace {

// One document as the plain list keeps it. Absent metadata is a different state from an empty
// vector of pairs, and embedding is set only while the store is expected to carry one.
struct StoredDocument {
    std::string id;
    std::string text;
    std::optional<std::vector<MetadataPair>> metadata;
    std::optional<Vector> embedding;
};

class Random : public testing::Random {
  public:
    using testing::Random::Random;

    // Ids from a small pool, so that edits often meet an id already held.
    std::string id() { return "d" + std::to_string(below(40)); }
    // One random letter repeated a random number of times below 40, so empty texts occur as well.
    std::string text() { return std::string(below(40), static_cast<char>('a' + below(26))); }
};

// Gives no metadata about one time in five; otherwise zero to three pairs with a first value below
// 5 and a second below 7, so repeated pairs and empty runs both occur.
std::optional<std::vector<MetadataPair>> random_pairs(Random& random) {
    if (random.chance(0.2)) return std::nullopt;  // no metadata, unlike an empty run
    std::vector<MetadataPair> pairs(random.below(4));
    for (MetadataPair& pair : pairs) {
        pair = {static_cast<std::uint32_t>(random.below(5)),
                static_cast<std::uint32_t>(random.below(7))};
    }
    return pairs;
}

// Compares every position's id, text, metadata and carried embedding with the list, then the id
// lookup and the repeat flag.
void expect_store_equal(const DocumentStore& store, const std::vector<StoredDocument>& expected) {
    ASSERT_EQ(store.size(), expected.size());
    bool repeats = false;
    for (std::size_t position = 0; position < expected.size(); ++position) {
        SCOPED_TRACE("position " + std::to_string(position));
        const StoredDocument& document = expected[position];
        EXPECT_EQ(store.id(position), document.id);
        EXPECT_EQ(store.text(position), document.text);
        const auto pairs = store.metadata(position);
        ASSERT_EQ(pairs.has_value(), document.metadata.has_value());
        if (pairs) {
            EXPECT_EQ(std::vector<MetadataPair>(pairs->begin(), pairs->end()), *document.metadata);
        }
        // A null pointer means no embedding is carried, which must match an empty optional in the
        // list.
        const Vector* carried = store.carried_embedding(position);
        ASSERT_EQ(carried != nullptr, document.embedding.has_value());
        if (carried) {
            EXPECT_EQ(*carried, *document.embedding);
        }
        // The table gives the first position of each id.
        const auto first = std::find_if(expected.begin(), expected.end(),
                                        [&](const auto& d) { return d.id == document.id; });
        // For ids d1, d2, d1 at positions 0, 1, 2, find("d1") must give 0 even when checked at
        // position 2.
        EXPECT_EQ(store.find(document.id), static_cast<std::size_t>(first - expected.begin()));
        // Becomes true as soon as some position is not the first holder of its id; in the example
        // above, position 2, whose first is 0.
        repeats |= first - expected.begin() != static_cast<std::ptrdiff_t>(position);
    }
    EXPECT_EQ(store.repeats_ids(), repeats);
    // Random ids are always "d" plus a number, so this id is never held and must be reported as
    // missing.
    EXPECT_EQ(store.find("absent"), std::nullopt);
}

// Each step appends about half the time, replaces 30%, removes 18% and clears 2%, and then
// compares the whole store with the list.
TEST(DocumentStore, FollowsEditsAsAPlainList) {
    Random random(testing::test_seed("document store"));
    DocumentStore store;
    std::vector<StoredDocument> expected;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::size_t choice = random.below(100);
        // An empty list forces an append because replace picks a position with
        // below(expected.size()), which has no position to give when the size is zero.
        if (choice < 50 || expected.empty()) {
            // Appends may repeat an id held already, as a restore can.
            StoredDocument document{random.id(), random.text(), random_pairs(random), {}};
            if (random.chance(0.2)) document.embedding = Vector(random.below(3), 0.5f);
            // push_back takes the id and the embedding by move, so it is handed a copy and the
            // original goes on into the list intact.
            StoredDocument copy = document;
            store.push_back(std::move(copy.id), copy.text,
                            copy.metadata ? &*copy.metadata : nullptr, std::move(copy.embedding));
            expected.push_back(std::move(document));
        } else if (choice < 80) {
            const std::size_t position = random.below(expected.size());
            StoredDocument& document = expected[position];
            document.text = random.text();
            document.metadata = random_pairs(random);
            // After a replace the store is expected to carry no embedding, so the list drops its
            // embedding to match.
            document.embedding.reset();
            store.replace(position, document.text,
                          document.metadata ? &*document.metadata : nullptr);
        } else if (choice < 98) {
            // Positions are gathered in ascending order, and the set may be empty.
            std::vector<std::size_t> removed;
            for (std::size_t position = 0; position < expected.size(); ++position) {
                if (random.chance(0.1)) removed.push_back(position);
            }
            store.remove(removed);
            // Erasing from the back keeps earlier positions valid. Removing 1 and 3 from five
            // documents erases 3 and then 1; erasing 1 first would shift the old position 4 into 3
            // and remove the wrong document.
            for (auto at = removed.rbegin(); at != removed.rend(); ++at) {
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(*at));
            }
        } else {
            store.clear();
            expected.clear();
        }
        expect_store_equal(store, expected);
        // Stops at the first failing step so that one mismatch does not repeat over thousands of
        // later steps.
        if (HasFailure()) return;
    }
}

std::optional<Metadata> random_metadata(Random& random) {
    // Otherwise up to three assignments. Keys include " c" and the empty key, and a repeated key
    // overwrites the earlier value, so the map can hold fewer entries than were drawn.
    if (random.chance(0.2)) return std::nullopt;  // no metadata, unlike an empty map
    const char* const keys[] = {"a", "b", " c", "year", ""};
    const char* const values[] = {"1", "2", "x", " y ", "", "10.5"};
    Metadata metadata;
    for (std::size_t i = random.below(4); i > 0; --i) {
        metadata[keys[random.below(std::size(keys))]] = values[random.below(std::size(values))];
    }
    return metadata;
}

// The index must list, in the same order, exactly the documents of the plain list, field by field
// and including embeddings.
void expect_documents(const Index& index, const std::vector<DocumentInfo>& expected) {
    const std::vector<DocumentInfo> held = index.get_documents(std::nullopt);
    ASSERT_EQ(held.size(), expected.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        SCOPED_TRACE("position " + std::to_string(i));
        EXPECT_EQ(held[i].id, expected[i].id);
        EXPECT_EQ(held[i].text, expected[i].text);
        EXPECT_EQ(held[i].metadata, expected[i].metadata);
        EXPECT_EQ(held[i].embedding, expected[i].embedding);
    }
}

// Each step adds a batch 55% of the time, deletes 30% and round-trips through serialize and
// deserialize 15%, then compares all documents.
TEST(DocumentStore, IndexHandsOutTheDocumentsAsEdited) {
    Random random(testing::test_seed("index documents"));
    Index index("documents", VornModel::Custom);
    std::vector<DocumentInfo> expected;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::size_t choice = random.below(100);
        if (choice < 55) {
            std::vector<DocumentInfo> documents;
            VectorBatch vectors;
            // The model treats an unset upsert like true: an id already held is overwritten, while
            // false keeps the earlier document.
            const std::optional<bool> upserts[] = {std::nullopt, true, false};
            const std::optional<bool> upsert = upserts[random.below(3)];
            for (std::size_t i = 1 + random.below(8); i > 0; --i) {
                DocumentInfo document{random.id(), random.text(), random_metadata(random), {}};
                // The embedding a record carries is dropped: its vector goes to the matrix.
                if (random.chance(0.2)) document.embedding = Vector{1.0f, 2.0f};
                // Each document adds one row of two 1.0 values, whether or not it carries an
                // embedding.
                std::fill_n(vectors.append_rows(1, 2), 2, 1.0f);
                // Looks up the id in the list as updated by earlier documents of this same batch,
                // so a repeat within one batch follows the same upsert rule.
                const auto held =
                    std::find_if(expected.begin(), expected.end(),
                                 [&](const DocumentInfo& d) { return d.id == document.id; });
                DocumentInfo stored = document;
                stored.embedding.reset();
                if (held == expected.end()) {
                    expected.push_back(std::move(stored));
                } else if (upsert.value_or(true)) {
                    *held = std::move(stored);
                }
                documents.push_back(std::move(document));
            }
            ASSERT_TRUE(index.add_documents(std::move(documents), &vectors, upsert));
        } else if (choice < 85) {
            std::vector<std::string> ids;
            for (std::size_t i = 1 + random.below(4); i > 0; --i) ids.push_back(random.id());
            index.delete_documents(ids);
            // Ids that are not held, or that are repeated, just remove nothing more.
            std::erase_if(expected, [&](const DocumentInfo& d) {
                return std::find(ids.begin(), ids.end(), d.id) != ids.end();
            });
        } else {
            // A restore keeps the embeddings the records carry.
            std::vector<DocumentInfo> documents = expected;
            for (DocumentInfo& document : documents) {
                if (random.chance(0.3)) document.embedding = Vector{3.0f};
            }
            // The list takes the same embeddings, since the restored index is expected to hand
            // them back.
            expected = documents;
            // The restore reads the index's own serialized form together with the edited document
            // list, and it must succeed.
            ASSERT_TRUE(index.deserialize(index.serialize(), std::move(documents)));
        }
        expect_documents(index, expected);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace vorn::search
