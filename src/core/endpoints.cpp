/*
 * Builds the two default URLs from the host names in endpoint_hosts.h once, on the first call, and
 * returns that same string on every later call.
 */
#include "core/endpoints.h"

#include "endpoint_hosts.h"

namespace vorn {

const std::string& cloud_api_manage_url() {
    static const std::string url = std::string("https://") + VORN_SERVICE_HOST + "/v1/manage";
    return url;
}

const std::string& model_download_url() {
    static const std::string url = std::string("https://") + VORN_STORAGE_HOST + "/";
    return url;
}

}  // namespace vorn
