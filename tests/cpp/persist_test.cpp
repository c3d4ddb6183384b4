/*
 * Tests the binary container that wraps a serialized index, its JSON form and the bulk upload
 * payload, building inputs byte by byte with little-endian helpers. The writers put `VORN`, a
 * version and a length before the JSON. For version 1 and 2 containers the JSON passes through
 * xor_transform, and in bulk payloads it is left plain. outcome reads any container and shortens
 * the record or error to one string, so table-driven cases can compare only its start. Round
 * trips, padded and oversized inputs check the size arithmetic, and malformed inputs check that
 * each failure is named.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cloud/bulk_payload.h"
#include "persist/binary_container.h"
#include "persist/serialized_index.h"

namespace vorn::persist {
namespace {

// Copies the characters as bytes, one per char, with no terminator; an empty view gives an empty
// Bytes.
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Appends by resize and copy: g++ 12 warns falsely about an insert after a push_back.
void append(Bytes& out, const Bytes& more) {
    const std::size_t at = out.size();
    out.resize(at + more.size());
    // Skipped when empty because data() may then be null, and memcpy with a null pointer is
    // undefined even for zero bytes; resize has already made room, so the copy stays inside the
    // vector.
    if (!more.empty()) std::memcpy(out.data() + at, more.data(), more.size());
}

// Writes the value low byte first: 0x01020304 becomes 04 03 02 01, the order u32_at reads back.
void put_u32(Bytes& out, std::uint32_t value) {
    append(out, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    // Folds from offset+3 down to offset, so the first byte ends up lowest: bytes 04 03 02 01 give
    // 0x01020304. There is no bounds check, so offset+4 must not exceed the size.
    for (int k = 3; k >= 0; --k) value = (value << 8) | bytes[offset + k];
    return value;
}

VectorBatch batch(const std::vector<std::vector<float>>& rows) {
    VectorBatch out;
    // Each row gets its own append_rows call with its own length, so rows of different lengths can
    // share one batch.
    for (const auto& row : rows) std::copy(row.begin(), row.end(), out.append_rows(1, row.size()));
    return out;
}

// Chosen to stress the writer: 1e-7 and 1e20 need exponent form, 3.0 and 0.0 keep a fractional
// digit, and the id b"c needs escaping.
SerializedIndex sample() {
    return {.name = "docs",
            .version = "2",
            .model = {"vorn-minilm", "0.7.0"},
            .dimension = 3,
            .embeddings = batch({{0.1f, -2.5f, 1e-7f}, {3.0f, 0.0f, 1e20f}}),
            .doc_ids = {"a", "b\"c"}};
}

std::string to_json(const SerializedIndex& record) {
    json::Writer out;
    write(out, record);
    return out.take();
}

// A container of the given version and the bytes after the version field.
Bytes container(std::uint32_t version, const Bytes& rest) {
    Bytes out = bytes_of("VORN");
    put_u32(out, version);
    append(out, rest);
    return out;
}

// The claimed length is passed apart from the JSON so a test can make it disagree with the bytes
// that follow.
Bytes v1(std::string_view json, std::uint32_t claimed_length) {
    Bytes rest;
    put_u32(rest, claimed_length);
    append(rest, xor_transform(bytes_of(json)));
    return container(1, rest);
}

// A version 2 container: header fields, the meta JSON, then `vector_bytes` bytes of floats
// 1, 2, 3, ...
Bytes v2(std::uint32_t dimension, std::string_view meta, std::size_t vector_bytes) {
    Bytes rest;
    put_u32(rest, 77);  // meaningless to the reader
    put_u32(rest, dimension);
    put_u32(rest, static_cast<std::uint32_t>(meta.size()));
    append(rest, xor_transform(bytes_of(meta)));
    Bytes vectors(vector_bytes);
    // Stores float i/4+1 at each 4-byte step in native byte order. When vector_bytes is not a
    // multiple of 4, the last float is cut short: 31 bytes hold floats 1 to 7 and three bytes of
    // 8.
    for (std::size_t i = 0; i < vector_bytes; i += 4) {
        const float value = static_cast<float>(i / 4 + 1);
        std::memcpy(vectors.data() + i, &value, std::min<std::size_t>(4, vector_bytes - i));
    }
    append(rest, vectors);
    return container(2, rest);
}

std::string outcome(const Bytes& bytes) {
    auto record = deserialize_from_binary(bytes);
    if (!record) return "error: " + record.error().message();
    std::string shown = record->name + "|" + std::to_string(record->dimension) + "|";
    for (std::size_t i = 0; i < record->embeddings.size(); ++i) {
        shown += "[";
        // Each float is cast to int and printed without separators, so a row 1,2,3,4 shows as
        // [1234] and an empty row as [].
        for (float x : record->embeddings.row(i)) shown += std::to_string(static_cast<int>(x));
        shown += "]";
    }
    return shown;
}

struct Case {
    const char* what;
    Bytes input;
    std::string expected;  // the start of what outcome() shows
};

void expect_outcomes(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const std::string got = outcome(c.input);
        // Only the first expected.size() characters are compared, so error cases need list only
        // the fixed start of a parser message.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
    }
}

// Two ids, so a header dimension of 4 needs 2 × 4 × 4 = 32 bytes of vectors.
constexpr std::string_view META_TWO_IDS =
    R"({"name":"n","version":"v","model":{"id":"custom","version":"1"},"dimension":8,)"
    R"("docIds":["a","b"]})";

TEST(XorTransform, IsItsOwnInverseWithAKeyOf255Bytes) {
    Bytes zeros(300, 0);
    const Bytes key = xor_transform(zeros);
    ASSERT_EQ(key.size(), 300u);
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The test pins the key to (i % 255) ^ 0x5A, so byte 255 repeats byte 0, and transforming
        // zeros exposes the key itself.
        EXPECT_EQ(key[i], (i % 255) ^ 0x5A) << "byte " << i;
    }
    const Bytes text = bytes_of("any text at all, of some length");
    EXPECT_EQ(xor_transform(xor_transform(text)), text);
    EXPECT_TRUE(xor_transform({}).empty());
}

TEST(SerializedIndexJson, WritesKeysInOrderWithShortestFloats) {
    SerializedIndex record = sample();
    EXPECT_EQ(to_json(record),
              R"({"name":"docs","version":"2","model":{"id":"vorn-minilm","version":"0.7.0"},)"
              R"("dimension":3,"embeddings":[[0.1,-2.5,1e-07],[3.0,0.0,1e+20]],)"
              R"("docIds":["a","b\"c"]})");
    // NaN and -infinity have no JSON number form; the writer puts null for each, and the reader
    // then refuses the record because null is not an f32.
    record.embeddings = batch({{std::numeric_limits<float>::quiet_NaN(), -INFINITY}});
    const std::string written = to_json(record);
    EXPECT_NE(written.find(R"("embeddings":[[null,null]])"), std::string::npos) << written;
    json::DocumentBuffer buffer(written);
    EXPECT_FALSE(read_serialized_index(buffer));
}

TEST(SerializedIndexJson, ReadErrorsNameTheKey) {
    const std::string good = to_json(sample());
    struct Case {
        std::string from, to, error;
    };
    // Each case replaces the first occurrence of `from` in the sample's JSON: "3," first matches
    // the dimension value and "0.1," the first embedding element. An empty error means the edited
    // text must still read, here with an unknown key holding nested values.
    const std::vector<Case> cases = {
        {R"("docIds":["a","b\"c"])", R"("docIds":["a"],"extra":{"x":[1]})", ""},
        {R"("dimension":3,)", "", "missing field `dimension`"},
        {R"("name":"docs",)", R"("name":"docs","name":"x",)", "duplicate field `name`"},
        {"3,", "-3,", "expected u64"},
        {"[[0.1,-2.5,1e-07],[3.0,0.0,1e+20]]", "\"x\"", "expected an array of arrays of numbers"},
        {"0.1,", "\"0.1\",", "expected f32"},
        {"[0.1,", "[0.1,true,", "expected f32"},
    };
    for (const Case& c : cases) {
        std::string text = good;
        text.replace(text.find(c.from), c.from.size(), c.to);
        json::DocumentBuffer buffer(text);
        auto record = read_serialized_index(buffer);
        if (c.error.empty()) {
            EXPECT_TRUE(record) << text;
        } else {
            ASSERT_FALSE(record) << text;
            EXPECT_NE(record.error().message.find(c.error), std::string::npos)
                << record.error().message;
        }
    }
}

// Large enough to be written in parallel pieces, with rows of several lengths.
SerializedIndex large_sample() {
    SerializedIndex record = sample();
    record.embeddings = VectorBatch();
    record.doc_ids.clear();
    // Row lengths cycle from 300 to 306 with i % 7, so the rows are not all the same length.
    for (std::size_t i = 0; i < 7000; ++i) {
        float* row = record.embeddings.append_rows(1, 300 + i % 7);
        for (std::size_t j = 0; j < 300 + i % 7; ++j) row[j] = static_cast<float>(i) / (j + 1);
        record.doc_ids.push_back("id" + std::to_string(i));
    }
    return record;
}

TEST(BinaryContainer, RoundTripsVersion1Containers) {
    for (const SerializedIndex& record : {sample(), large_sample()}) {
        const auto bytes = serialize_to_binary(record);
        ASSERT_TRUE(bytes);
        const std::string json = to_json(record);
        // A version 1 container has 12 header bytes (magic, version and JSON length), then the
        // JSON transformed byte for byte, so its length is unchanged.
        ASSERT_EQ(bytes->size(), 12 + json.size());
        EXPECT_EQ(text_of(Bytes(bytes->begin(), bytes->begin() + 4)), "VORN");
        EXPECT_EQ(u32_at(*bytes, 4), 1u);
        EXPECT_EQ(u32_at(*bytes, 8), json.size());
        EXPECT_TRUE(text_of(xor_transform(Bytes(bytes->begin() + 12, bytes->end()))) == json);

        Bytes padded = *bytes;
        // Bytes after the claimed length are ignored on reading, so the padded input must give
        // back the same record.
        append(padded, {'x', 'y', 0});
        for (const Bytes& input : {*bytes, padded}) {
            auto back = deserialize_from_binary(input);
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_TRUE(*back == record) << record.doc_ids.size() << " ids";
        }
    }
}

TEST(BinaryContainer, RefusesMalformedInput) {
    const std::string json = to_json(sample());
    // Claims one byte more than follows, so the length check fails before any JSON is parsed.
    Bytes long_claim = v1(json, static_cast<std::uint32_t>(json.size() + 1));
    // An 11-byte input is one short of the 12-byte version 1 header. A claimed length of
    // 0xFFFFFFFF must be reported as truncation and not wrap when added to the offset. The invalid
    // UTF-8 case claims 12, exactly the bytes of its JSON, so only the encoding can fail.
    expect_outcomes({
        {"11 bytes", Bytes{'V', 'O', 'R', 'N', 1, 0, 0, 0, 0, 0, 0},
         "error: binary data too short for header"},
        {"empty", {}, "error: binary data too short for header"},
        {"other magic", Bytes{'V', 'O', 'R', 'M', 1, 0, 0, 0, 0, 0, 0, 0},
         "error: invalid magic number"},
        {"version 3", container(3, Bytes(8, 0)), "error: unsupported version: 3"},
        {"version 0", container(0, Bytes(8, 0)), "error: unsupported version: 0"},
        {"huge version", container(0xFFFFFFFF, Bytes(8, 0)),
         "error: unsupported version: 4294967295"},
        {"length past the end", long_claim, "error: binary data truncated"},
        {"claims 4 GiB", v1("{}", 0xFFFFFFFF), "error: binary data truncated"},
        {"empty payload", v1("", 0),
         "error: failed to parse JSON payload: invalid JSON: empty document"},
        {"not json", v1("{]", 2), "error: failed to parse JSON payload: "},
        {"trailing text", v1(json + " x", static_cast<std::uint32_t>(json.size() + 2)),
         "error: failed to parse JSON payload: "},
        {"invalid utf-8",
         v1(R"({"name":")"
            "\xff"
            R"("})",
            12),
         "error: failed to parse JSON payload: "},
    });
}

TEST(BinaryContainer, ReadsVersion2) {
    const std::string three_ids =
        R"({"name":"n","version":"v","model":{"id":"custom","version":"1"},"dimension":0,)"
        R"("docIds":["a","b","c"]})";
    // A version 2 header is 20 bytes: magic, version, the skipped field, dimension and meta
    // length, so 12 and 19 bytes fall short. The twelve bytes after the version give meta length 1
    // with nothing after it. Vectors need ids × dimension × 4 bytes: 31 is short of 32, and the 8
    // extra bytes of 40 are ignored. With dimension 0 the 12 bytes go unused and each of the three
    // ids gets an empty row.
    expect_outcomes({
        {"12 bytes", container(2, Bytes(4, 0)), "error: binary data too short for header"},
        {"19 bytes", container(2, Bytes(11, 0)), "error: binary data too short for header"},
        {"JSON past the end", container(2, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}),
         "error: binary data truncated"},
        {"31 vector bytes", v2(4, META_TWO_IDS, 31), "error: binary data truncated"},
        // The header's dimension wins over the JSON's 8.
        {"32 vector bytes", v2(4, META_TWO_IDS, 32), "n|4|[1234][5678]"},
        {"40 vector bytes", v2(4, META_TWO_IDS, 40), "n|4|[1234][5678]"},
        {"no vectors", v2(0, three_ids, 12), "n|0|[][][]"},
        // 2^32 - 1 floats per id: the size check must not overflow or allocate.
        {"huge dimension", v2(0xFFFFFFFF, META_TWO_IDS, 64), "error: binary data truncated"},
        {"meta without dimension",
         v2(4,
            R"({"name":"n","version":"v","model":{"id":"c",)"
            R"("version":"1"},"docIds":[]})",
            0),
         "error: failed to parse JSON payload: missing field `dimension`"},
    });
}

TEST(BulkPayload, LaysOutDocumentsAndVectors) {
    const std::vector<DocumentInfo> documents = {
        {.id = "a",
         .text = "first",
         .metadata = Metadata{{"b", "2"}, {"a", "1"}},
         .embedding = Vector{1.0f, 2.0f}},
        {.id = "b", .text = "second", .metadata = std::nullopt, .embedding = Vector{3.0f, 4.0f}},
    };
    // Metadata keys come out sorted (a before b, though b was given first), absent metadata is
    // left out, and embeddings never appear in the JSON.
    const std::string json =
        R"([{"id":"a","metadata":{"a":"1","b":"2"},"text":"first"},{"id":"b","text":"second"}])";
    for (std::uint32_t dimension : {0u, 2u}) {
        const auto payload = cloud::serialize_bulk_payload(documents, dimension);
        ASSERT_TRUE(payload);
        // Vectors follow the JSON only for a nonzero dimension: 2 documents × 2 floats × 4 bytes =
        // 16.
        const std::size_t vectors = dimension == 0 ? 0 : 16;
        // A bulk header is 20 bytes: magic, 1, the document count, the dimension and the JSON
        // length, with the JSON stored as is, not transformed.
        ASSERT_EQ(payload->size(), 20 + json.size() + vectors) << "dimension " << dimension;
        EXPECT_EQ(text_of(Bytes(payload->begin(), payload->begin() + 4)), "VORN");
        EXPECT_EQ(u32_at(*payload, 4), 1u);
        EXPECT_EQ(u32_at(*payload, 8), 2u);
        EXPECT_EQ(u32_at(*payload, 12), dimension);
        EXPECT_EQ(u32_at(*payload, 16), json.size());
        EXPECT_EQ(text_of(Bytes(payload->begin() + 20, payload->begin() + 20 + json.size())), json);
        for (std::size_t k = 0; k < vectors / 4; ++k) {
            float value = 0;
            std::memcpy(&value, payload->data() + 20 + json.size() + 4 * k, 4);
            // The floats are the documents' embeddings in order, 1 to 4.
            EXPECT_EQ(value, static_cast<float>(k + 1));
        }
    }
    // The reader takes a bulk payload for a version 1 container whose length is the count.
    const auto payload = cloud::serialize_bulk_payload(documents, 0);
    ASSERT_TRUE(payload);
    // The count 2 at offset 8 is taken as the JSON length, and the read fails.
    EXPECT_FALSE(deserialize_from_binary(*payload));
}

}  // namespace
}  // namespace vorn::persist
