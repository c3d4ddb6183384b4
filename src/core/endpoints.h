// Default endpoints of the hosted service.
#pragma once

#include <string>

namespace vorn {

/// The service's default management endpoint: "https://{service host}/v1/manage".
const std::string& cloud_api_manage_url();

/// Base URL of the public model storage: "https://{storage host}/".
const std::string& model_download_url();

}  // namespace vorn
