/*
 * Tests the saved index format for each vector layout: encoding a SavedIndexView to bytes, saving
 * it to a file, and reading either back. A round trip must return the same fields and documents,
 * and encoding what was read must reproduce the bytes exactly. A search::Index goes through the
 * same path, and its queries must score alike after loading. The last two tests check that damaged
 * bytes and failing system calls produce named errors.
 */
#include "persist/saved_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "search/index.h"

namespace vorn::persist {
namespace {

struct Case {
    // width is the row length of `matrix` for the Matrix layout, `irregular` holds one row per
    // document for PerDocument, and dimension is stored as given, apart from both.
    const char* name;
    VectorLayout layout;
    std::size_t width;
    std::vector<float> matrix;
    std::vector<Vector> irregular;
    std::uint64_t dimension;
};

std::vector<DocumentInfo> sample_documents() {
    // The documents carry awkward bytes: a UTF-8 key, NULs inside a metadata value and an id,
    // empty text, -0.0 in an embedding, and both absent and empty metadata. The NUL strings are
    // built with explicit lengths because a literal alone would stop at the NUL.
    return {
        {"a", "red apples", Metadata{{"kind", "fruit"}, {"caf\xc3\xa9", std::string("\0x", 2)}},
         std::nullopt},
        {"b", "", std::nullopt, Vector{0.5f, -0.0f}},
        {std::string("c\0d", 3), "blue cars", Metadata{}, std::nullopt},
    };
}

// The matrix cases hold 6 floats at width 2 and 3 at width 1, three rows either way as there are
// three documents. 1e-45 is a subnormal float that must come back equal, and the per-document case
// has one empty row.
const Case CASES[] = {
    {"matrix", VectorLayout::Matrix, 2, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 1e-45f}, {}, 2},
    {"matrix without a dimension", VectorLayout::Matrix, 1, {1.0f, 2.0f, 3.0f}, {}, 0},
    {"per document", VectorLayout::PerDocument, 0, {}, {{1.0f}, {}, {2.0f, 3.0f}}, 0},
    {"none", VectorLayout::None, 0, {}, {}, 384},
};

SavedIndexView view(const Case& c, const std::vector<DocumentInfo>& documents) {
    return {.name = "docs",
            .model = "custom",
            .version = "7",
            .created_at = "2026-01-01T00:00:00Z",
            .updated_at = "2026-01-02T00:00:00Z",
            .dimension = c.dimension,
            .documents = documents,
            .layout = c.layout,
            .width = c.width,
            .matrix = c.matrix,
            .irregular = c.irregular};
}

void expect_equal_documents(const std::vector<DocumentInfo>& a,
                            const std::vector<DocumentInfo>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id);
        EXPECT_EQ(a[i].text, b[i].text);
        EXPECT_EQ(a[i].metadata, b[i].metadata);
        EXPECT_EQ(a[i].embedding, b[i].embedding);
    }
}

TEST(SavedIndex, RoundTripsThroughBytesAndFiles) {
    const std::vector<DocumentInfo> documents = sample_documents();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("saved_index_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto bytes = encode_saved_index(view(c, documents));
        ASSERT_TRUE(bytes);
        // Every encoding in these cases is a multiple of 4 bytes long.
        ASSERT_EQ(bytes->size() % 4, 0u);
        const std::string path = (folder / c.name).string();
        ASSERT_TRUE(save_index(view(c, documents), path));
        // The in-memory reader and the file loader must both give the same result.
        for (const auto& read : {read_saved_index(*bytes), load_index(path)}) {
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(read->name, "docs");
            EXPECT_EQ(read->model, "custom");
            EXPECT_EQ(read->version, "7");
            EXPECT_EQ(read->created_at, "2026-01-01T00:00:00Z");
            EXPECT_EQ(read->updated_at, "2026-01-02T00:00:00Z");
            EXPECT_EQ(read->dimension, c.dimension);
            EXPECT_EQ(read->layout, c.layout);
            EXPECT_EQ(read->width, c.width);
            EXPECT_EQ(std::vector<float>(read->matrix.begin(), read->matrix.end()), c.matrix);
            EXPECT_EQ(read->irregular, c.irregular);
            expect_equal_documents(read->documents, documents);
            // Re-encoding what was read must give identical bytes, which shows no field was lost
            // or normalised.
            const auto again = encode_saved_index(view_of(*read));
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *bytes);
        }
        // Only the file itself is left in the folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                                std::filesystem::directory_iterator()),
                  &c - CASES + 1);
    }
    std::filesystem::remove_all(folder);
}

TEST(SavedIndex, AnIndexComesBackAsItWasSaved) {
    search::Index index("docs", search::VornModel::Custom);
    std::vector<DocumentInfo> documents = sample_documents();
    VectorBatch vectors;
    // Three documents each get a 3-float vector, passed as one batch of three rows.
    for (int i = 0; i < 3; ++i) {
        const float row[] = {float(i), 1.0f, -2.0f};
        std::copy(std::begin(row), std::end(row), vectors.append_rows(1, 3));
    }
    ASSERT_TRUE(index.add_documents(documents, &vectors, std::nullopt));
    const auto bytes = encode_saved_index(index.saved_view());
    ASSERT_TRUE(bytes);
    auto read = read_saved_index(*bytes);
    ASSERT_TRUE(read);
    auto loaded = search::Index::from_saved(std::move(*read));
    ASSERT_TRUE(loaded);
    // from_saved must rebuild an index whose own saved view encodes to the same bytes.
    EXPECT_EQ(*encode_saved_index(loaded->saved_view()), *bytes);
    // From a file the keyword side is built while the vectors are read: the same index.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("saved_index_load_" + std::to_string(::getpid())))
                                 .string();
    ASSERT_TRUE(save_index(index.saved_view(), path));
    auto from_file = search::Index::load(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(from_file) << from_file.error().display();
    EXPECT_EQ(*encode_saved_index(from_file->saved_view()), *bytes);
    const float query[] = {1.0f, 0.0f, 0.0f};
    const search::QueryParams params{.text = "red cars", .top_k = 3, .embedding = query};
    const auto a = index.query(params);
    ASSERT_TRUE(a);
    // Both rebuilt indexes must return the same ids with exactly equal scores for a query that
    // uses both text and a vector.
    for (const search::Index* other : {&*loaded, &*from_file}) {
        const auto b = other->query(params);
        ASSERT_TRUE(b);
        ASSERT_EQ(a->docs.size(), b->docs.size());
        for (std::size_t i = 0; i < a->docs.size(); ++i) {
            EXPECT_EQ(a->docs[i].id, b->docs[i].id);
            EXPECT_EQ(a->docs[i].score, b->docs[i].score);
        }
    }
    // The creation time read back is kept, not reset on loading.
    EXPECT_EQ(index.get_info().created_at, loaded->get_info().created_at);
}

struct Damage {
    const char* name;
    std::size_t offset;  // where a byte is changed, or the size cut to when `cut`
    std::uint8_t value;
    bool cut;
    const char* message_start;
};

// Each damage is applied to the encoding of CASES[0], either a one-byte change at an offset in its
// header or a cut to a length, and the error is matched by its start.
const Damage DAMAGES[] = {
    {"too short", 10, 0, true, "saved index too short: 10 bytes"},
    {"truncated", 70, 0, true, "saved index truncated: 70 bytes"},
    {"magic", 0, 'X', false, "not a saved index: wrong magic number"},
    {"newer", 8, 9, false, "saved index format version 9 is newer"},
    {"layout", 12, 3, false, "saved index damaged: unknown vector layout 3"},
    {"reserved", 60, 1, false, "saved index damaged: reserved header bytes"},
    {"name length", 64, 0xFF, false, "saved index damaged: the description of the index"},
};

TEST(SavedIndex, DamageIsNamed) {
    const std::vector<DocumentInfo> documents = sample_documents();
    const auto good = encode_saved_index(view(CASES[0], documents));
    ASSERT_TRUE(good);
    for (const Damage& d : DAMAGES) {
        SCOPED_TRACE(d.name);
        Bytes bytes = *good;
        if (d.cut) {
            bytes.resize(d.offset);
        } else {
            bytes[d.offset] = d.value;
        }
        const auto read = read_saved_index(bytes);
        ASSERT_FALSE(read);
        // rfind from position 0 returns 0 only when the message begins with message_start.
        EXPECT_EQ(read.error().display().rfind(d.message_start, 0), 0u) << read.error().display();
    }
}

TEST(SavedIndex, SystemErrorsNameTheCallAndTheFile) {
    // The message joins the failing call, the path in quotes and the system's text for the error.
    const auto read = load_index("/nonexistent-folder/x");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(),
              "open of '/nonexistent-folder/x' failed: No such file or directory");
    const std::vector<DocumentInfo> documents = sample_documents();
    const auto saved = save_index(view(CASES[0], documents), "/nonexistent-folder/x");
    ASSERT_FALSE(saved);
    // A failed save is reported as the System alternative of the error's variant.
    EXPECT_TRUE(std::holds_alternative<SavedIndexError::System>(saved.error().variant()));
}

}  // namespace
}  // namespace vorn::persist
