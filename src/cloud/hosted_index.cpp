/*
 * Fetches a hosted index in a fixed order. It first gets the two download URLs, then downloads the
 * binary file and the documents list at the same time, both under one size limit. Last, it decodes
 * the binary container. Each failure is tagged with the step that produced it.
 */
#include "cloud/hosted_index.h"

#include <tuple>
#include <utility>

namespace vorn::cloud {
namespace {

FetchError service_failure(FetchError::Step step, CloudError error) {
    return FetchError{FetchError::Service{step, std::move(error)}};
}

}  // namespace

net::Task<Result<HostedIndex, FetchError>> fetch_hosted_index(
    const CloudClient& cloud, std::string name, std::optional<std::uint64_t> doc_count) {
    // The limit is computed once and applied to each file separately, not to the two together.
    const std::uint64_t max_size = download_limit(doc_count);
    Result<IndexUrls, CloudError> urls = co_await cloud.get_index_urls(std::move(name));
    if (!urls)
        co_return Unexpected{service_failure(FetchError::Step::Urls, std::move(urls).error())};

    net::Task<Result<Bytes, CloudError>> binary_download =
        cloud.download_index_binary(urls->index_url, max_size);
    net::Task<Result<std::vector<DocumentInfo>, CloudError>> documents_download =
        cloud.download_documents(urls->json_url, max_size);
    // net::both waits for both downloads before returning. The binary result is checked first, so
    // its error is the one reported when both fail.
    std::tuple<Result<Bytes, CloudError>, Result<std::vector<DocumentInfo>, CloudError>> downloads =
        co_await net::both(std::move(binary_download), std::move(documents_download));
    Result<Bytes, CloudError>& binary = std::get<0>(downloads);
    Result<std::vector<DocumentInfo>, CloudError>& documents = std::get<1>(downloads);
    if (!binary)
        co_return Unexpected{
            service_failure(FetchError::Step::Download, std::move(binary).error())};
    if (!documents) {
        co_return Unexpected{
            service_failure(FetchError::Step::Download, std::move(documents).error())};
    }

    Result<persist::SerializedIndex, persist::BinaryError> record =
        persist::deserialize_from_binary(*binary);
    // A decode failure is reported apart from service errors, because the downloads themselves
    // succeeded.
    if (!record) co_return Unexpected{FetchError{FetchError::Decode{std::move(record).error()}}};
    // The bytes go before the caller's rebuild, which is the peak of a load.
    Bytes().swap(*binary);
    co_return HostedIndex{std::move(*record), std::move(*documents)};
}

}  // namespace vorn::cloud
