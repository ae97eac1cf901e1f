#pragma once
// The program's one HTTP driver. Every request it makes carries a connect
// time-out and an overall time-out, keeps TLS peer and host verification on,
// follows no redirect and speaks only http and https. Header values are
// never logged and never end up in an error text (they may hold a token).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace services {

struct HttpClientSettings {
    int64_t connect_timeout_ms = 10'000;
    int64_t request_timeout_ms = 60'000;
};

enum class HttpMethod : uint8_t { Get, Head, Post };

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Form-encoded after "?" in this order.
    HttpFields query;
    // Sent in this order, e.g. {"Content-Type", "application/json"}.
    HttpFields headers;
    // POST only.
    std::string body;
    // The whole request; zero: the client's default.
    std::chrono::milliseconds timeout{0};
    // Bodies longer than this (announced or counted while reading) are
    // refused: the response then says `TooLarge`.
    std::size_t max_body_bytes = 1u << 20;
    // A reply outside 200-299 is not read past its headers unless asked.
    bool read_error_body = false;
    // Non-zero: a reply outside 200-299 keeps only its first this many
    // bytes (`TooLarge` when cut there, the rest never read); a 2xx body is
    // not read at all. Replaces `max_body_bytes` and `read_error_body`.
    std::size_t error_snippet_bytes = 0;
    // Redirects followed, and only to https addresses; 0: none.
    long max_redirects = 0;
    // When set, a 2xx body goes here piece by piece as it arrives (still
    // bounded by `max_body_bytes`) and `body` stays empty; answering false
    // stops the transfer (`Failed`, with the reason in `body_error`).
    std::function<bool(std::string_view piece, std::string& error)> body_sink;
};

enum class BodyState : uint8_t {
    Complete,
    NotRead,   // a reply outside 200-299, or HEAD
    TooLarge,  // over `max_body_bytes`; `body` holds what came before
    Failed,    // the transfer broke off; `body_error` says why
};

struct HttpResponse {
    uint16_t status = 0;
    // The header lines of the final reply, names as sent.
    HttpFields headers;
    std::string body;
    BodyState body_state = BodyState::Complete;
    std::string body_error;
    // From the start of the request to the end of the reply's headers.
    std::chrono::nanoseconds elapsed{0};

    bool success() const { return status >= 200 && status <= 299; }
    // The last header of that name (letter case ignored), trimmed.
    std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientSettings settings) : settings_(settings) {}
    const HttpClientSettings& settings() const { return settings_; }

    // One request; safe to call from several threads at once. Fails only
    // when no reply headers arrived (no connection, time-out, TLS): the
    // error is the library's text. A reply of any status is a response.
    Result<HttpResponse> send(const HttpRequest& request) const;

private:
    HttpClientSettings settings_;
};

// The start of an error reply as one log line: the kept bytes as UTF-8
// (invalid sequences as U+FFFD), each CR and LF a space; a body that broke
// off gives "could not read response: " and the client's error text.
std::string read_response_snippet(const HttpResponse& response);
inline constexpr std::size_t kResponseSnippetBytes = 1024;

// A client with the given settings. The HTTP library is set up by the
// first request (or before, by init_http_library on the main thread).
Result<std::shared_ptr<HttpClient>> create_http_client(HttpClientSettings settings = {});

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(uint16_t status);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept,
// space as "+", every other byte as "%XX".
std::string form_encode(std::string_view text);

// The base address with `path` appended (trailing slashes of the base dropped).
std::string service_url(std::string_view base_url, std::string_view path);

// Whether a secret may travel to this address: https, or plain http to the
// loopback host (a local test service).
bool may_carry_secret(std::string_view url);

}  // namespace services
