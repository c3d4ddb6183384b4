// Version and default endpoints of the hosted service.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

/// Version of this library: sent with every request and usage report, and the model version of a
/// local index.
inline constexpr std::string_view SDK_VERSION_NUMBER = "0.7.0";

/// The service's default management endpoint: "https://{service host}/v1/manage".
const std::string& cloud_api_manage_url();

/// Base URL of the public model storage: "https://{storage host}/".
const std::string& model_download_url();

}  // namespace vorn
