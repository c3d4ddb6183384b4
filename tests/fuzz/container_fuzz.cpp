// Reads arbitrary bytes as a binary container. The first byte chooses how the rest is used:
//   0: the container itself, as read from a file or a download;
//   1: the JSON text of a version 1 container, wrapped in a valid header here;
//   2: a dimension byte, then the JSON text of a version 2 container up to the first NUL byte,
//      then its vector section, all wrapped in a valid header here.
// Wrapping lets mutations of the JSON text and of the vectors reach the readers behind the header
// instead of mostly breaking its lengths.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "json_check.h"
#include "persist/binary_container.h"
#include "persist/byte_layout.h"

namespace {

using vorn::Bytes;
using vorn::persist::BinaryError;
using vorn::persist::SerializedIndex;

enum Mode : std::uint8_t { RAW = 0, V1_JSON = 1, V2_JSON = 2, MODE_COUNT = 3 };

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "container_fuzz: %s\n", what);
    std::abort();
}

Bytes header(std::uint32_t version) {
    Bytes out;
    vorn::persist::append_bytes(out, vorn::persist::MAGIC);
    vorn::persist::append_u32(out, version);
    return out;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes wrap_v1(std::span<const std::uint8_t> json) {
    Bytes out = header(1);
    vorn::persist::append_u32(out, static_cast<std::uint32_t>(json.size()));
    vorn::persist::append_bytes(out, vorn::persist::xor_transform(json));
    return out;
}

// `json` receives the JSON part of `rest`.
Bytes wrap_v2(std::span<const std::uint8_t> rest, std::span<const std::uint8_t>& json) {
    const std::uint32_t dimension = rest.empty() ? 0 : rest[0];
    if (!rest.empty()) rest = rest.subspan(1);
    std::size_t json_length = 0;
    while (json_length < rest.size() && rest[json_length] != 0) ++json_length;
    json = rest.first(json_length);
    const auto vectors = rest.subspan(json_length < rest.size() ? json_length + 1 : json_length);
    Bytes out = header(2);
    vorn::persist::append_u32(out, 0);  // a field readers give no meaning
    vorn::persist::append_u32(out, dimension);
    vorn::persist::append_u32(out, static_cast<std::uint32_t>(json.size()));
    vorn::persist::append_bytes(out, vorn::persist::xor_transform(json));
    vorn::persist::append_bytes(out, vectors);
    return out;
}

bool all_finite(const SerializedIndex& record) {
    for (std::size_t i = 0; i < record.embeddings.size(); ++i) {
        for (const float x : record.embeddings.row(i)) {
            if (!std::isfinite(x)) return false;
        }
    }
    return true;
}

// A record that was read is written as version 1 and reads back the same (a non-finite
// component is written as null, which no reader accepts, so those records are left out).
void check_round_trip(const SerializedIndex& record) {
    if (!all_finite(record)) return;
    const auto bytes = vorn::persist::serialize_to_binary(record);
    if (!bytes) fail("a record that was read cannot be written");
    const auto again = vorn::persist::deserialize_from_binary(*bytes);
    if (!again) {
        std::fprintf(stderr, "read back: %s\n", again.error().message().c_str());
        fail("a written record cannot be read back");
    }
    if (!(*again == record)) fail("a written record reads back different");
}

// A header built here is sound: only its payload can be at fault.
void check_error(const BinaryError& error, Mode mode) {
    if (error.message().empty()) fail("an error without a message");
    const auto& v = error.variant();
    const bool payload_fault =
        std::holds_alternative<BinaryError::InvalidJson>(v) ||
        (mode == V2_JSON && std::holds_alternative<BinaryError::Truncated>(v));
    if (mode != RAW && !payload_fault) {
        std::fprintf(stderr, "error: %s\n", error.message().c_str());
        fail("a well-formed header was refused");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;  // not worth keeping in the corpus
    const auto mode = static_cast<Mode>(data[0] % MODE_COUNT);
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    Bytes wrapped;
    std::span<const std::uint8_t> json = rest;
    if (mode == V1_JSON) wrapped = wrap_v1(rest);
    if (mode == V2_JSON) wrapped = wrap_v2(rest, json);
    const std::span<const std::uint8_t> container = mode == RAW ? rest : wrapped;

    const auto record = vorn::persist::deserialize_from_binary(container);
    if (record) {
        if (mode != RAW && vorn::fuzz::invalid_json(as_text(json))) fail("invalid JSON was read");
        check_round_trip(*record);
    } else {
        check_error(record.error(), mode);
    }
    return 0;
}
