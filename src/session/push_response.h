// The service's answer to a push, as read from its body.
#pragma once

#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/result.h"

namespace vorn::session {

/// The service's answer to "pushLocalIndex".
struct PushIndexResponse {
    std::string job_id;
    std::string status;
};

}  // namespace vorn::session

namespace vorn::json {
// Instantiated in push.cpp, where its field table is.
extern template Result<session::PushIndexResponse, ReadError> read<session::PushIndexResponse>(
    std::string_view);
}  // namespace vorn::json
