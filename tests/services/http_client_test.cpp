#include "services/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "services/local_web_service.h"

namespace services {
namespace {

using testing::LocalWebService;
using testing::SeenRequest;

std::shared_ptr<HttpClient> new_client(HttpClientSettings settings = {}) {
    auto client = create_http_client(settings);
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
}

TEST(HttpClient, StatusTexts) {
    struct Case {
        uint16_t status;
        const char* text;
    };
    const Case cases[] = {{200, "200 OK"},
                          {404, "404 Not Found"},
                          {500, "500 Internal Server Error"},
                          {429, "429 Too Many Requests"},
                          {203, "203 Non Authoritative Information"},
                          {599, "599 <unknown status code>"},
                          {306, "306 <unknown status code>"}};
    for (const Case& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(HttpClient, AddressHelpers) {
    EXPECT_EQ(form_encode("EU a+b/ü*-._~"), "EU+a%2Bb%2F%C3%BC*-._%7E");
    EXPECT_EQ(service_url("https://example.test//", "/api/x"), "https://example.test/api/x");
    struct Case {
        const char* url;
        bool secret_ok;
    };
    const Case cases[] = {
        {"https://example.test/api", true},    {"HTTPS://example.test", true},
        {"http://example.test/api", false},    {"http://127.0.0.1:8080/api", true},
        {"http://localhost/api", true},        {"http://[::1]:81/x", true},
        {"http://127.0.0.1.example.test/", false}, {"http://user@127.0.0.1/", false},
        {"ftp://127.0.0.1/", false},           {"http://localhost.example.test:80/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(may_carry_secret(c.url), c.secret_ok) << c.url;
}

TEST(HttpClient, GetSendsQueryAndHeadersAndReadsTheReply) {
    LocalWebService service;
    service.set_handler([](const SeenRequest&, httplib::Response& response) {
        response.set_header("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
        response.set_content("hello", "text/plain");
    });
    auto client = new_client();
    HttpRequest request;
    request.url = service.base_url() + "/api/a";
    request.query = {{"region", "EU"}, {"serverId", "1301"}};
    request.headers = {{"X-Test", "yes"}};
    auto reply = client->send(request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
    EXPECT_EQ(reply->body_state, BodyState::Complete);
    EXPECT_EQ(reply->header("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_FALSE(reply->header("X-Missing"));
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/a?region=EU&serverId=1301");
    EXPECT_EQ(seen[0].header("X-Test"), "yes");
}

TEST(HttpClient, PostSendsItsBody) {
    LocalWebService service;
    service.set_handler([](const SeenRequest&, httplib::Response& response) { response.status = 201; });
    auto client = new_client();
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = service.base_url() + "/up";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::string(2u << 20, 'x');  // large enough for an Expect header
    auto reply = client->send(request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 201);
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body.size(), 2u << 20);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST(HttpClient, BodyBoundCountsAnnouncedAndStreamedBytes) {
    constexpr std::size_t kLimit = 65'536;
    struct Case {
        std::size_t size;
        bool chunked;
        BodyState state;
    };
    const Case cases[] = {
        {kLimit, false, BodyState::Complete},
        {kLimit + 1, false, BodyState::TooLarge},
        {kLimit, true, BodyState::Complete},
        {kLimit + 1, true, BodyState::TooLarge},
        {10 * kLimit, true, BodyState::TooLarge},
    };
    auto client = new_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " announced"));
        LocalWebService service;
        service.set_handler([c](const SeenRequest&, httplib::Response& response) {
            auto body = std::make_shared<std::string>(c.size, 'y');
            if (!c.chunked) {
                response.set_content(*body, "text/plain");
                return;
            }
            response.set_chunked_content_provider("text/plain", [body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                const std::size_t piece = std::min<std::size_t>(4096, body->size() - offset);
                sink.write(body->data() + offset, piece);
                return true;
            });
        });
        HttpRequest request;
        request.url = service.base_url() + "/big";
        request.max_body_bytes = kLimit;
        auto reply = client->send(request);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body_state, c.state);
        if (c.state == BodyState::Complete) {
            EXPECT_EQ(reply->body.size(), c.size);
        }
    }
}

TEST(HttpClient, AnErrorReplyIsNotReadUnlessAsked) {
    LocalWebService service;
    service.set_handler([](const SeenRequest&, httplib::Response& response) {
        response.status = 503;
        response.set_content("busy", "text/plain");
    });
    auto client = new_client();
    HttpRequest request;
    request.url = service.base_url() + "/x";
    auto reply = client->send(request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body_state, BodyState::NotRead);
    EXPECT_TRUE(reply->body.empty());
    request.read_error_body = true;
    reply = client->send(request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "busy");
}

TEST(HttpClient, FailuresBeforeTheReplyAreErrors) {
    int closed_port = 0;
    {
        LocalWebService gone;
        closed_port = gone.port();
    }
    auto client = new_client();
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
    request.headers = {{"Authorization", "Bearer secret-token"}};
    auto refused = client->send(request);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_EQ(refused.error().find("secret-token"), std::string::npos);

    LocalWebService slow;
    slow.set_handler([](const SeenRequest&, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        response.set_content("late", "text/plain");
    });
    request.url = slow.base_url() + "/slow";
    request.timeout = std::chrono::milliseconds(200);
    const auto started = std::chrono::steady_clock::now();
    auto late = client->send(request);
    ASSERT_FALSE(late);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));

    request.url = "file:///etc/passwd";
    EXPECT_FALSE(client->send(request));
}

}  // namespace
}  // namespace services
