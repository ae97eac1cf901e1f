/*
 * Sends real requests from the HTTP client to services on the loopback address and checks the
 * reply, its body state and the errors. A reply that arrived is a success whatever its status;
 * body_state then tells whether the body was read, cut off by the limit, refused by a sink or left
 * unread. An error result means that no reply came at all, as with a closed port, a timeout, a
 * refused scheme or a bad certificate. The service side records what it saw, so the tests can
 * compare both ends.
 */
#include "services/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "services/local_web_service.h"

namespace services {
namespace {

using testing::LocalWebService;
using testing::SeenRequest;

// Uses EXPECT because gtest's ASSERT macros cannot leave a function that returns a value. After a
// failure the caller gets a null pointer.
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
    // 203 is written without the hyphen of the standard phrase, and codes without a known phrase,
    // such as 306 and 599, keep their number and get a fixed text.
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
    // Form rules, not path rules: a space becomes "+", so a real plus must become %2B. The letter
    // ü is escaped as its two UTF-8 bytes, "*-._" stay as they are and "~" does not.
    EXPECT_EQ(form_encode("EU a+b/ü*-._~"), "EU+a%2Bb%2F%C3%BC*-._%7E");
    // Both slashes at the end of the base are dropped, so the joined address has exactly one.
    EXPECT_EQ(service_url("https://example.test//", "/api/x"), "https://example.test/api/x");
    struct Case {
        const char* url;
        bool secret_ok;
    };
    // Any https address will do, whatever the case of its scheme, while plain http is accepted
    // just for this machine. The host must match as a whole: 127.0.0.1.example.test only starts
    // like a loopback address, and a user name before the host is refused as well.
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
    // Sent as "Date" and looked up as "date": header names match without regard to case.
    EXPECT_EQ(reply->header("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_FALSE(reply->header("X-Missing"));
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The query fields are added in the order they were given.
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
    // The body has 2,097,152 bytes. The status checked below must be the final 201, not an interim
    // reply, and the service must have received every byte.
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

// The limit is inclusive: 65,536 bytes are complete and 65,537 are too large. Both ways of sending
// need a case, because a body of known length can be refused from its header, while a chunked one
// has to be counted as it arrives.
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
            // The provider below runs after this handler has returned, so it needs shared
            // ownership of the body.
            auto body = std::make_shared<std::string>(c.size, 'y');
            if (!c.chunked) {
                response.set_content(*body, "text/plain");
                return;
            }
            response.set_chunked_content_provider("text/plain", [body](std::size_t offset, httplib::DataSink& sink) {
                // Called again with a growing offset until done() ends the body. For 65,537 bytes
                // that makes 16 pieces of 4096 and a last one of a single byte.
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
        // Going over the limit is not an error result: the status is still there, and only
        // body_state tells that the body is not whole.
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body_state, c.state);
        if (c.state == BodyState::Complete) {
            EXPECT_EQ(reply->body.size(), c.size);
        }
    }
}

// A body handed to a sink arrives in pieces of the transfer's buffer size,
// never gathered whole; the bound still counts, and a sink that cannot take
// a piece stops the transfer with its reason.
TEST(HttpClient, ASinkTakesTheBodyPieceByPiece) {
    constexpr std::size_t kBody = 4u << 20;
    LocalWebService service;
    service.set_handler([](const SeenRequest& seen, httplib::Response& response) {
        if (seen.path == "/error") {
            response.status = 500;
            response.set_content("oops", "text/plain");
            return;
        }
        response.set_content(std::string(kBody, 'z'), "application/octet-stream");
    });
    auto client = new_client();
    struct Case {
        std::string path;
        std::size_t limit;
        std::size_t refuse_after;  // 0: never
        BodyState state;
    };
    // The limit holds with a sink too, so one byte less than the body gives TooLarge. In the third
    // case the sink takes at least 1,048,576 bytes and refuses the next piece. In the last one the
    // body of the error reply is not read.
    const Case cases[] = {
        {"/big", kBody, 0, BodyState::Complete},
        {"/big", kBody - 1, 0, BodyState::TooLarge},
        {"/big", kBody, 1u << 20, BodyState::Failed},
        {"/error", kBody, 0, BodyState::NotRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.limit) + " " + std::to_string(c.refuse_after));
        std::size_t total = 0;
        std::size_t largest = 0;
        HttpRequest request;
        request.url = service.base_url() + c.path;
        request.max_body_bytes = c.limit;
        // Returning false stops the transfer, and the text put into error becomes the reply's
        // body_error. A piece with a wrong byte also returns false, so damaged content cannot end
        // as Complete.
        request.body_sink = [&](std::string_view piece, std::string& error) {
            if (c.refuse_after && total >= c.refuse_after) {
                error = "disk full";
                return false;
            }
            total += piece.size();
            largest = std::max(largest, piece.size());
            return piece.find_first_not_of('z') == std::string_view::npos;
        };
        auto reply = client->send(request);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->body_state, c.state);
        // With a sink the body goes there and not into the reply as well, in whichever state the
        // transfer ends.
        EXPECT_TRUE(reply->body.empty());
        if (c.state == BodyState::Complete) {
            EXPECT_EQ(total, kBody);
        }
        if (c.state == BodyState::Failed) {
            EXPECT_EQ(reply->body_error, "disk full");
        }
        // A quarter of the 4 MiB body is the most that one piece may hold, so a client that
        // gathers the body first would fail here.
        EXPECT_LE(largest, 1u << 20);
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
    // The same request is sent again with one flag changed, so the body that now appears comes
    // from that flag alone.
    request.read_error_body = true;
    reply = client->send(request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "busy");
}

TEST(HttpClient, FailuresBeforeTheReplyAreErrors) {
    // The service is given up at the end of the block, which leaves a port that was valid a moment
    // ago and on which nothing should listen now.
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
    // Error texts can end up in logs, so they must not repeat the request's headers.
    EXPECT_EQ(refused.error().find("secret-token"), std::string::npos);

    LocalWebService slow;
    slow.set_handler([](const SeenRequest&, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        response.set_content("late", "text/plain");
    });
    request.url = slow.base_url() + "/slow";
    // The service answers after 1500 ms, so returning within 1400 ms shows that the 200 ms timeout
    // ended the call and not the late reply.
    request.timeout = std::chrono::milliseconds(200);
    const auto started = std::chrono::steady_clock::now();
    auto late = client->send(request);
    ASSERT_FALSE(late);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));

    // The client must refuse schemes other than web ones, or an address could make it read local
    // files.
    request.url = "file:///etc/passwd";
    EXPECT_FALSE(client->send(request));
}

// A TLS service on 127.0.0.1 whose certificate nobody vouches for (made on
// the spot, signed by itself). It answers one request "200 ok" when a client
// completes the handshake.
class SelfSignedTlsService {
public:
    // Builds the key and certificate in memory, opens the listening socket and starts the thread
    // last, since serve() uses ctx_ and listener_ from its first round.
    SelfSignedTlsService() {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        // The field counts from zero, so 2 means an X.509 version 3 certificate.
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        // Valid from a minute ago until an hour from now, and issued for the very address the test
        // calls. That leaves the unknown issuer as the reason to refuse it.
        X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // The issuer equals the subject, which makes the certificate self-signed. Signing comes
        // last because the signature covers the fields set before it.
        X509_set_issuer_name(cert_, name);
        X509_sign(cert_, key_, EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        // The context takes its own references to the certificate and the key, so the destructor
        // still has to free the ones held here.
        SSL_CTX_use_certificate(ctx_, cert_);
        SSL_CTX_use_PrivateKey(ctx_, key_);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero, so the system picks a free one and getsockname() reads it
        // back. If a call fails, port_ stays 0 and the test stops on it.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~SelfSignedTlsService() {
        // The thread has to be joined before anything is freed, as serve() may still be using the
        // socket and the context.
        stop_ = true;
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }

    int port() const { return port_; }
    bool handshake_completed() const { return handshakes_ > 0; }

private:
    void serve() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            // Waits at most 20 ms for a client, so the loop soon looks at stop_ again and the
            // destructor is not held up by a blocking accept.
            if (::poll(&ready, 1, 20) <= 0) continue;
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, peer);
            // Gives 1 only for a completed handshake. A client that rejects the certificate breaks
            // off before that, so handshakes_ stays at 0.
            if (SSL_accept(ssl) == 1) {
                ++handshakes_;
                char buffer[4096];
                std::string request;
                // Reads up to the blank line that ends the request headers; a closed or failed
                // connection ends the loop as well.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(peer);
        }
    }

    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    // Both atomics are shared between the test's thread and the serving thread: one carries the
    // stop request in, the other the handshake count out.
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

TEST(HttpClient, AnUnvouchedCertificateIsRefused) {
    SelfSignedTlsService service;
    ASSERT_NE(service.port(), 0);
    auto client = new_client();
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(service.port()) + "/x";
    request.headers = {{"Authorization", "Bearer secret-token"}};
    auto reply = client->send(request);
    ASSERT_FALSE(reply) << "status " << reply->status;
    // Without a completed handshake no request can have been sent, so the token in the header
    // never left the client.
    EXPECT_FALSE(service.handshake_completed());
    EXPECT_EQ(reply.error().find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace services
