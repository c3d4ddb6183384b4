// Reads arbitrary bytes as a saved-index file. The first byte chooses how the rest is used:
//   0: the file itself;
//   1: a layout byte, a document count byte, a width byte and a float count byte, then the text
//      section, wrapped here in a header whose lengths agree with it and followed by as many
//      zero floats as the layout asks for.
// Wrapping lets mutations of the text section reach its reader instead of mostly breaking the
// header's lengths. Whatever is read must be written back to the very same bytes (the format has
// one way to write each index), and must make an index that saves the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "persist/saved_index.h"
#include "search/index.h"

namespace {

using vorn::Bytes;

enum Mode : std::uint8_t { RAW = 0, TEXT = 1, MODE_COUNT = 2 };

constexpr std::size_t HEADER = 64;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "saved_index_fuzz: %s\n", what);
    std::abort();
}

void put_u64(Bytes& out, std::size_t offset, std::uint64_t value) {
    std::memcpy(out.data() + offset, &value, sizeof value);
}

Bytes wrap_text(std::span<const std::uint8_t> rest) {
    std::uint8_t fields[4] = {};
    for (std::size_t i = 0; i < 4 && i < rest.size(); ++i) fields[i] = rest[i];
    rest = rest.subspan(std::min<std::size_t>(4, rest.size()));
    const std::uint32_t layout = fields[0] % 3;
    const std::uint64_t count = fields[1];
    const std::uint64_t width = layout == 1 ? fields[2] : 0;
    const std::uint64_t floats = layout == 1 ? count * width : layout == 2 ? fields[3] : 0;

    Bytes out(HEADER, 0);
    std::memcpy(out.data(), "VORNSAVE", 8);
    const std::uint32_t version = 1;
    std::memcpy(out.data() + 8, &version, 4);
    std::memcpy(out.data() + 12, &layout, 4);
    put_u64(out, 16, count);
    put_u64(out, 32, width);
    out.insert(out.end(), rest.begin(), rest.end());
    out.resize((out.size() + 63) / 64 * 64, 0);
    put_u64(out, 40, out.size() - HEADER);
    put_u64(out, 48, floats * sizeof(float));
    out.resize(out.size() + floats * sizeof(float), 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;  // not worth keeping in the corpus
    const auto mode = static_cast<Mode>(data[0] % MODE_COUNT);
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const Bytes wrapped = mode == TEXT ? wrap_text(rest) : Bytes();
    const std::span<const std::uint8_t> file = mode == RAW ? rest : std::span(wrapped);

    auto saved = vorn::persist::read_saved_index(file);
    if (!saved) {
        if (saved.error().display().empty()) fail("an error without a message");
        return 0;
    }
    const auto again = vorn::persist::encode_saved_index(vorn::persist::view_of(*saved));
    if (!again) fail("an index that was read cannot be written");
    if (!std::equal(again->begin(), again->end(), file.begin(), file.end())) {
        fail("an index that was read writes back different bytes");
    }
    auto index = vorn::search::Index::from_saved(std::move(*saved));
    if (!index) return 0;  // a model id of no known model
    const auto from_index = vorn::persist::encode_saved_index(index->saved_view());
    if (!from_index || *from_index != *again) fail("the index made from a file saves differently");
    return 0;
}
