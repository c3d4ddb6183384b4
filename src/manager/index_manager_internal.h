// Internal to src/manager: the download and rebuild shared by loads and refreshes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "cloud/cloud_client.h"
#include "manager/index_manager.h"

namespace vorn::manager {

/// A hosted index downloaded and rebuilt, not yet filed.
struct FetchedIndex {
    IndexInfo info;
    std::shared_ptr<const search::Index> index;
    std::string model_id;
    /// Documents downloaded.
    std::size_t doc_count = 0;
};

/// The description, URLs, binary file and documents of a hosted index, one after another, then
/// the rebuilt local index. Holds no lock.
net::Task<Result<FetchedIndex, ManagerError>> fetch_index(const cloud::CloudClient& cloud,
                                                          std::string name);

}  // namespace vorn::manager
