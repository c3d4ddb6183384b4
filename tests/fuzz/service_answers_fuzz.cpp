// Reads arbitrary bytes as the body of a service answer. The first byte chooses the record the
// rest is decoded as, so that one target covers the reader of every answer the clients accept.
// A reader must refuse bad input with a message, never crash, hang or leak, and must never accept
// text that is not JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/manage_types.h"
#include "core/record_json.h"
#include "json_check.h"
#include "session/push_response.h"

namespace {

template <class T>
void check(std::string_view text) {
    vorn::fuzz::check_reader<T>("service_answers_fuzz", text);
}

using Reader = void (*)(std::string_view);

// In the order of the seeds' first byte (see make_corpus.py).
constexpr Reader READERS[] = {
    check<vorn::IndexInfo>,
    check<std::vector<vorn::IndexInfo>>,
    check<vorn::cloud::IndexUrls>,
    check<vorn::cloud::JobStatusResponse>,
    check<vorn::cloud::MutationResponse>,
    check<vorn::cloud::StartBuildResponse>,
    check<vorn::cloud::InitUploadResponse>,
    check<vorn::cloud::ValidateCredentialsResponse>,
    check<vorn::session::PushIndexResponse>,
    check<bool>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Reader reader = READERS[data[0] % std::size(READERS)];
    reader(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
