/*
 * Binds libcurl's functions at run time into one process-wide table and runs libcurl's global
 * set-up a single time. The table's pointers are filled in by init_http_library(), so that call
 * has to succeed before anything calls through curl_api().
 */
#include "services/http_library.h"

#include <mutex>
#include <string>

#include "common/library_loader.h"
#include "services/curl_api.h"

namespace services {
namespace {

CurlApi api;

Status load_curl() {
    common::LibraryLoader library("libcurl.so.4");
    library.bind(api.global_init, "curl_global_init");
    library.bind(api.easy_init, "curl_easy_init");
    library.bind(api.easy_cleanup, "curl_easy_cleanup");
    library.bind(api.easy_setopt, "curl_easy_setopt");
    library.bind(api.easy_getinfo, "curl_easy_getinfo");
    library.bind(api.easy_perform, "curl_easy_perform");
    library.bind(api.easy_strerror, "curl_easy_strerror");
    library.bind(api.slist_append, "curl_slist_append");
    library.bind(api.slist_free_all, "curl_slist_free_all");
    // The bindings are checked before the first call through the table, because global_init and
    // easy_strerror below are themselves bound pointers.
    if (auto loaded = library.finish(); !loaded) return fail("HTTP client: " + loaded.error());
    if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        return fail(std::string("HTTP client: ") + api.easy_strerror(code));
    }
    return {};
}

}  // namespace

const CurlApi& curl_api() { return api; }

Status init_http_library() {
    static Status outcome;
    static std::once_flag once;
    std::call_once(once, [] { outcome = load_curl(); });
    return outcome;
}

}  // namespace services
