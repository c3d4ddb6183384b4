// Reads arbitrary bytes as the text of a documents list, as downloaded beside an index.
// The reader must refuse bad input with a message, never crash, hang or leak, and must never
// accept text that is not JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/record_json.h"
#include "json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorn::fuzz::check_reader<std::vector<vorn::DocumentInfo>>(
        "documents_fuzz", std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
