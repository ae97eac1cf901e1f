/*
 * Runs each HttpRequest as one blocking libcurl transfer and turns the outcome into an
 * HttpResponse, next to small helpers for addresses, encoding and log text. send() makes a fresh
 * easy handle per call and passes a Transfer on its stack to on_header and on_body, which fill the
 * response while easy_perform runs. A callback that wants no more data records the reason in
 * `stopped` and returns 0; send() then reads that reason together with curl's result code to
 * choose the body state. A transfer that breaks off after the reply's headers is still a response,
 * so callers must look at `body_state` as well as the status.
 */
#include "services/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "services/curl_api.h"

#include "common/text_form.h"
#include "services/ascii_util.h"
#include "services/http_library.h"

namespace services {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The result is a view into the argument, so it must not outlive the text passed in; text made
// only of blanks gives an empty view.
std::string_view trim_blanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The state the two callbacks share with send() for one transfer. It holds bare pointers to the
// request and the handle, so both must stay alive until easy_perform returns.
struct Transfer {
    const HttpRequest* request = nullptr;
    CURL* curl = nullptr;
    SteadyClock::time_point started;
    HttpResponse response;
    // True once the blank line after a header block was seen; send() reports an error instead of a
    // response while this is false.
    bool headers_complete = false;
    // Why the write callback stopped the transfer, when it did.
    std::optional<BodyState> stopped;
    // Bytes handed to the request's body sink.
    std::size_t sunk = 0;
};

// Gives 0 when curl has no code yet or the code does not fit three digits; 0 lies outside 200-299,
// so it counts as no success.
uint16_t current_status(CURL* curl) {
    long code = 0;
    curl_api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code > 0 && code < 1000 ? static_cast<uint16_t>(code) : 0;
}

// curl calls this once per header line, the status line and the closing blank line included.
// Returning anything but the full length would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new reply (an interim one came first): start over.
        transfer->response.headers.clear();
        // A followed redirect also brings a new status line, so only the last reply's headers are
        // kept, and a break in the middle of them is not mistaken for a finished reply.
        transfer->headers_complete = false;
    } else if (line == "\r\n" || line == "\n") {
        transfer->headers_complete = true;
        // Each header block overwrites time and status, so both end up describing the final reply,
        // with earlier hops included in the time.
        transfer->response.elapsed = SteadyClock::now() - transfer->started;
        transfer->response.status = current_status(transfer->curl);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (value.ends_with('\n') || value.ends_with('\r')) value.remove_suffix(1);
        while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
        // Repeated names stay as separate entries in order of arrival; header() relies on that
        // order to pick the last.
        transfer->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return length;
}

// Receives the body in pieces of any size. Returning 0 makes curl end with CURLE_WRITE_ERROR, and
// `stopped` must be set first, or send() would take the stop for a broken transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    const HttpRequest& request = *transfer->request;
    const uint16_t status = current_status(transfer->curl);
    if (request.error_snippet_bytes > 0) {
        if (status >= 200 && status <= 299) {
            transfer->stopped = BodyState::NotRead;
            return 0;
        }
        std::string& kept = transfer->response.body;
        // The min keeps the unsigned subtraction from wrapping. With a limit of 1024, 1000 bytes
        // kept and a piece of 500, room is 24; the append fills the limit and the transfer stops
        // as TooLarge.
        const size_t room = request.error_snippet_bytes - std::min(kept.size(), request.error_snippet_bytes);
        kept.append(data, std::min(room, length));
        if (kept.size() < request.error_snippet_bytes) return length;
        transfer->stopped = BodyState::TooLarge;
        return 0;
    }
    if (!request.read_error_body && (status < 200 || status > 299)) {
        transfer->stopped = BodyState::NotRead;
        return 0;
    }
    if (request.body_sink && status >= 200 && status <= 299) {
        // Compared by subtraction so that the sum cannot overflow; `sunk` never passes the limit
        // because it grows only after this check. A piece that would cross the limit is refused
        // whole, before the sink sees it.
        if (length > request.max_body_bytes - transfer->sunk) {
            transfer->stopped = BodyState::TooLarge;
            return 0;
        }
        if (!request.body_sink(std::string_view(data, length), transfer->response.body_error)) {
            transfer->stopped = BodyState::Failed;
            return 0;
        }
        transfer->sunk += length;
        return length;
    }
    std::string& body = transfer->response.body;
    // The same bound for a body kept in memory: with a limit of 100 and 90 bytes held, a piece of
    // 10 is added and one of 11 stops the transfer, leaving the 90 in place.
    if (length > request.max_body_bytes - body.size()) {
        transfer->stopped = BodyState::TooLarge;
        return 0;
    }
    body.append(data, length);
    return length;
}

// Joins curl's general text for the code with the detail from the error buffer, which is left out
// when it is empty or says the same again.
std::string error_text(CURLcode code, const char* detail) {
    std::string text = curl_api().easy_strerror(code);
    if (detail != nullptr && detail[0] != '\0') {
        std::string_view more = trim_blanks(detail);
        if (!more.empty() && more != text) {
            text += ": ";
            text += more;
        }
    }
    return text;
}

// Owns the header lines for one request. curl does not copy the list, so this must live until the
// transfer is over.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_api().slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_api().slist_append(list, line.c_str());
        // A failed append leaves the old list intact; keeping `list` unchanged lets the destructor
        // still free it.
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// Owns one easy handle, so that every early return in send() cleans it up; `curl` is null when
// curl could not create one.
struct EasyHandle {
    CURL* curl = curl_api().easy_init();
    ~EasyHandle() {
        if (curl) curl_api().easy_cleanup(curl);
    }
};

}  // namespace

// Searches from the back, so the last of several equal names wins. The view points into this
// response and is valid only as long as its headers are.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (equals_ignoring_case(it->first, name)) return trim_blanks(it->second);
    }
    return std::nullopt;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    // Set up on the first request, so that a program that makes none
    // (meterctl) never pays for it.
    if (auto ready = init_http_library(); !ready) return fail(ready.error());
    EasyHandle handle;
    if (!handle.curl) return fail("HTTP client: the request could not be created");
    CURL* curl = handle.curl;
    const CurlApi& lib = curl_api();

    // The query is added with its own "?", so an address given together with `query` should not
    // hold one already. {"q", "a b"} and {"n", "1"} become "?q=a+b&n=1".
    std::string url = request.url;
    for (std::size_t i = 0; i < request.query.size(); ++i) {
        url += i == 0 ? '?' : '&';
        url += form_encode(request.query[i].first);
        url += '=';
        url += form_encode(request.query[i].second);
    }

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        if (!headers.add(name + ": " + value)) return fail("HTTP client: out of memory");
    }
    // No "100 Continue" round trip before a body.
    if (request.method == HttpMethod::Post && !headers.add("Expect:")) return fail("HTTP client: out of memory");

    const int64_t timeout_ms = request.timeout.count() > 0 ? request.timeout.count() : settings_.request_timeout_ms;
    // Connecting may not take longer than the whole request: with the default 10000 ms, a 5000 ms
    // request gets 5000 and a 15000 ms one keeps 10000.
    const int64_t connect_ms = std::min(settings_.connect_timeout_ms, timeout_ms);

    Transfer transfer;
    transfer.request = &request;
    transfer.curl = curl;
    // Zero-filled, so that error_text sees an empty string when curl writes no detail.
    std::array<char, CURL_ERROR_SIZE> detail{};

    lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.max_redirects > 0) {
        lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        lib.easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
        // The first address may be plain http, but a redirect to one ends the transfer. The
        // redirect reply's headers have arrived by then, so the caller gets that reply with a
        // Failed body.
        lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    }
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 asks for the certificate to match the host name, which the peer check alone does
    // not cover.
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its time-outs; signals act on the whole process, while
    // send() may run on several threads.
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, detail.data());
    lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // A HEAD reply announces the length of a body it does not carry.
    if (request.method != HttpMethod::Head && request.max_body_bytes > 0 && request.error_snippet_bytes == 0) {
        // Lets curl refuse a body by its announced length before reading it; on_body still counts
        // the bytes when no length is announced. It stays off for snippets, where a long error
        // body should be cut and not refused, and for a limit of 0, which curl takes as no limit.
        lib.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    }
    if (headers.list) lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    switch (request.method) {
        case HttpMethod::Get:
            lib.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::Head:
            lib.easy_setopt(curl, CURLOPT_NOBODY, 1L);
            break;
        case HttpMethod::Post:
            lib.easy_setopt(curl, CURLOPT_POST, 1L);
            // The explicit size lets the body contain zero bytes. curl reads straight from the
            // request's string without copying it, so that string must not change during the
            // transfer.
            lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            lib.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            break;
    }

    transfer.started = SteadyClock::now();
    const CURLcode code = lib.easy_perform(curl);
    HttpResponse& response = transfer.response;

    if (code == CURLE_FILESIZE_EXCEEDED) {
        // The announced length was too long; the headers may not all be in.
        response.status = current_status(curl);
        // Without a status no reply can be reported, so this counts as a failed request.
        if (response.status == 0) return fail(error_text(code, detail.data()));
        if (!transfer.headers_complete) response.elapsed = SteadyClock::now() - transfer.started;
        response.body.clear();
        // TooLarge is said only where the body was wanted, on a 2xx or with `read_error_body`; for
        // other replies the length does not matter and the body is just NotRead.
        response.body_state = response.success() || request.read_error_body ? BodyState::TooLarge : BodyState::NotRead;
        return response;
    }
    // Tested before the result code is judged, so any break before the end of the headers, a
    // time-out included, becomes an error and not a half-filled response.
    if (!transfer.headers_complete) {
        if (code == CURLE_OK) return fail("HTTP client: the reply ended before its headers");
        return fail(error_text(code, detail.data()));
    }
    if (code == CURLE_OK) {
        response.body_state = request.method == HttpMethod::Head ? BodyState::NotRead : BodyState::Complete;
        // An error reply with an empty body never reaches on_body, so the state is set here; a 404
        // then says NotRead whether or not it had a body. In snippet mode a short error body stays
        // Complete.
        if (!response.success() && !request.read_error_body && request.error_snippet_bytes == 0) {
            response.body_state = BodyState::NotRead;
        }
    } else if (code == CURLE_WRITE_ERROR && transfer.stopped) {
        // The stop came from on_body itself, so its reason stands. For Failed, the sink has
        // already had the chance to fill `body_error`.
        response.body_state = *transfer.stopped;
    } else {
        // The connection broke or timed out inside the body: status, headers and the bytes
        // received so far are kept for the caller.
        response.body_state = BodyState::Failed;
        response.body_error = error_text(code, detail.data());
    }
    return response;
}

// Each character is replaced on its own, so "a\r\nb" gives two spaces between the letters. The
// length is not cut here; that is the job of `error_snippet_bytes` in the request.
std::string read_response_snippet(const HttpResponse& response) {
    if (response.body_state == BodyState::Failed) return "could not read response: " + response.body_error;
    std::string text = common::utf8_lossy(response.body);
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

// Does not touch the HTTP library, so a set-up failure shows only as an error from the first
// send().
Result<std::shared_ptr<HttpClient>> create_http_client(HttpClientSettings settings) {
    return std::make_shared<HttpClient>(settings);
}

std::string status_text(uint16_t status) {
    struct Phrase {
        uint16_t code;
        std::string_view text;
    };
    // The size must equal the number of entries: a larger one would add empty entries with code 0,
    // and status 0 would then match one of them instead of falling through to the unknown text.
    static constexpr std::array<Phrase, 62> kPhrases{{
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    }};
    std::string text = std::to_string(status);
    for (const auto& phrase : kPhrases) {
        if (phrase.code == status) return text + " " + std::string(phrase.text);
    }
    return text + " <unknown status code>";
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A plain char may be negative for bytes above 0x7F, which isalnum does not accept and
        // which would give a wrong index into kHex after the shift.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            // The high four bits come first, then the low four: "/" is 0x2F and becomes "%2F".
            // UTF-8 characters are encoded byte by byte.
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string service_url(std::string_view base_url, std::string_view path) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    std::string url(base_url);
    url += path;
    return url;
}

// Works on the text of the address alone, without a name lookup; any scheme other than https and
// http gives false.
bool may_carry_secret(std::string_view url) {
    auto starts_with_ignoring_case = [&](std::string_view prefix) {
        return url.size() >= prefix.size() && equals_ignoring_case(url.substr(0, prefix.size()), prefix);
    };
    if (starts_with_ignoring_case("https://")) return true;
    if (!starts_with_ignoring_case("http://")) return false;
    std::string_view rest = url.substr(7);
    // Ends at the first "/", "?" or "#", or takes all the rest when none follows, so nothing in a
    // path or query can pass for the host.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (host.starts_with('[')) {
        // The brackets are kept, so the colons of an IPv6 address are not taken for a port.
        // Without a closing bracket, npos + 1 wraps to 0 and the empty host matches nothing.
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "127.0.0.1" || equals_ignoring_case(host, "localhost") || host == "[::1]";
}

}  // namespace services
