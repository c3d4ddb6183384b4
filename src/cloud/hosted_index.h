// Fetching a hosted index: its download URLs, then its two files side by side, decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/cloud_error.h"
#include "core/records.h"
#include "core/result.h"
#include "net/runtime.h"
#include "persist/binary_container.h"
#include "persist/serialized_index.h"

namespace vorn::cloud {

/// A hosted index as downloaded: the record of its binary file and its documents list, in file
/// order, ready to be restored into a local index.
struct HostedIndex {
    persist::SerializedIndex record;
    std::vector<DocumentInfo> documents;
};

/// Why fetching a hosted index failed, by step; each caller maps it to its own errors.
struct FetchError {
    enum class Step {
        /// Asking for the download URLs ("getIndexUrl").
        Urls,
        /// Downloading the binary file or the documents; the binary file's error when both fail.
        Download,
    };
    /// The service's error at a step.
    struct Service {
        Step step;
        CloudError error;
    };
    /// The binary file is not a container that can be read.
    struct Decode {
        persist::BinaryError error;
    };

    std::variant<Service, Decode> cause;
};

/// Asks for the index's download URLs, downloads the binary file and the documents side by
/// side, and decodes the binary file. Each file may take download_limit(doc_count) bytes, where
/// `doc_count` is the service's count of the index's documents when the caller has it. Holds no
/// lock.
net::Task<Result<HostedIndex, FetchError>> fetch_hosted_index(
    const CloudClient& cloud, std::string name, std::optional<std::uint64_t> doc_count = {});

}  // namespace vorn::cloud
