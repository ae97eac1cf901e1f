#pragma once
// The HTTP library's functions, looked up when the library is first set up
// rather than linked: a program that never makes a request (meterctl) then
// loads neither it nor the TLS, directory and Kerberos libraries it pulls
// in, which cost start-up time and memory on every run.

#include <curl/curl.h>

namespace services {

struct CurlApi {
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL* curl) = nullptr;
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...) = nullptr;
    CURLcode (*easy_perform)(CURL* curl) = nullptr;
    const char* (*easy_strerror)(CURLcode code) = nullptr;
    curl_slist* (*slist_append)(curl_slist* list, const char* line) = nullptr;
    void (*slist_free_all)(curl_slist* list) = nullptr;
};

// Valid once init_http_library() has succeeded.
const CurlApi& curl_api();

}  // namespace services
