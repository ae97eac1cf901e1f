#include "services/http_client.h"

namespace services {

Result<std::shared_ptr<HttpClient>> create_http_client(HttpClientSettings settings) {
    return std::make_shared<HttpClient>(settings);
}

}  // namespace services
