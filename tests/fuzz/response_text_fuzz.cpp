// Reads arbitrary bytes as a response: a Content-Type value up to the first NUL byte, then the
// body. Decoding the body by the charset the header names (UTF-8 by default, others through
// iconv) must never crash, hang or leak, and must always give valid UTF-8.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    vorn::net::HttpResponse response;
    response.status = 200;
    if (nul != std::string_view::npos) {
        response.content_type = std::string(input.substr(0, nul));
        response.body = std::string(input.substr(nul + 1));
    } else {
        response.body = std::string(input);
    }
    const auto text = response.text();
    if (!text) {
        std::fprintf(stderr, "response_text_fuzz: a complete body was refused\n");
        std::abort();
    }
    if (!simdjson::validate_utf8(text->data(), text->size())) {
        std::fprintf(stderr, "response_text_fuzz: the decoded text is not UTF-8\n");
        std::abort();
    }
    return 0;
}
