#include "services/http_library.h"

#include <mutex>
#include <string>

#include <curl/curl.h>

namespace services {

Status init_http_library() {
    static CURLcode init_code = CURLE_FAILED_INIT;
    static std::once_flag once;
    std::call_once(once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_code != CURLE_OK) return fail(std::string("HTTP client: ") + curl_easy_strerror(init_code));
    return {};
}

}  // namespace services
