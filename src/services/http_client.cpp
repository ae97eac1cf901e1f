#include "services/http_client.h"

#include <mutex>
#include <string>

#include <curl/curl.h>

namespace services {

Result<std::shared_ptr<HttpClient>> create_http_client(HttpClientSettings settings) {
    // libcurl's global set-up is not thread-safe: once, by the first client.
    static CURLcode init_code = CURLE_FAILED_INIT;
    static std::once_flag once;
    std::call_once(once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_code != CURLE_OK) return fail(std::string("HTTP client: ") + curl_easy_strerror(init_code));
    return std::make_shared<HttpClient>(settings);
}

}  // namespace services
