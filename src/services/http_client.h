#pragma once
// The HTTP client shared through the application state. Every request it
// makes carries a connect time-out and an overall time-out, and keeps TLS
// peer and host verification on.

#include <cstdint>
#include <memory>

#include "common/result.h"

namespace services {

struct HttpClientSettings {
    int64_t connect_timeout_ms = 10'000;
    int64_t request_timeout_ms = 60'000;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientSettings settings) : settings_(settings) {}
    const HttpClientSettings& settings() const { return settings_; }

private:
    HttpClientSettings settings_;
};

// A client with the given settings. The HTTP library itself is set up by
// init_http_library (services/http_library.h), before the first request.
Result<std::shared_ptr<HttpClient>> create_http_client(HttpClientSettings settings = {});

}  // namespace services
