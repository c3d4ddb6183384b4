// Reads arbitrary bytes as the text of a documents list, as downloaded beside an index.
// The reader must refuse bad input with a message, never crash, hang or leak, and must never
// accept text that is not JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/record_json.h"
#include "json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto documents = vorn::json::read<std::vector<vorn::DocumentInfo>>(text);
    if (!documents && documents.error().message.empty()) {
        std::fprintf(stderr, "documents_fuzz: an error without a message\n");
        std::abort();
    }
    if (documents && vorn::fuzz::invalid_json(text)) {
        std::fprintf(stderr, "documents_fuzz: invalid JSON was read\n");
        std::abort();
    }
    return 0;
}
