/*
 * Looks for a newer release in a JSON manifest and downloads its installer once the address and
 * checksum format are accepted. check_for_update() asks the service first and the mirror second,
 * and answers any failure as "no update"; fetch_url() and download_verified_installer() return an
 * error text instead. The download refuses a bad checksum or address before any request, then
 * hashes the body as it is written to a temporary file. The file is committed under its final name
 * after the status, size, first bytes, digest and file name have passed.
 */
#include "services/update_check.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/text_form.h"
#include "logging/logger.h"
#include "services/http_client.h"
#include "services/server_clock.h"

namespace services {
namespace {

constexpr std::string_view kUpdateCheckLog = "services::update";
constexpr std::string_view kManifestPath = "/api/dps/version.json";
// 1 MiB for a manifest, and 512 MiB for an installer below.
constexpr std::size_t kManifestMaxBytes = 1u << 20;
constexpr std::size_t kInstallerMaxBytes = 512u << 20;
constexpr std::size_t kInstallerMinBytes = 1'000'000;
constexpr long kMaxRedirects = 5;

// Answers -1 for anything but a hex digit, which callers test for before they combine two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether the path of `url` holds a "." or ".." segment, written plainly or
// percent-encoded, between "/" or "\\" (either encoded too): the HTTP library
// resolves them before sending, so the address fetched would not be the
// one checked.
bool has_dot_segment(std::string_view url) {
    const std::size_t scheme = url.find("://");
    // The scheme is skipped first, since its own "//" would otherwise be taken as the start of the
    // path.
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    const std::size_t path_start = rest.find('/');
    if (path_start == std::string_view::npos) return false;
    rest = rest.substr(path_start);
    // Dots in a query or fragment are not path segments, so "/a.exe?from=/../" is not refused on
    // their account.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Both digits must lie inside the text; a "%" without two hex digits after it is kept as
        // it stands. "/a/%2e%2E%5Cb" decodes to "/a/..\b", which splits into "", "a", ".." and "b"
        // and is caught at the third.
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            decoded += rest[i];
        }
    }
    std::size_t start = 0;
    // The start may equal the size: after a trailing slash one empty segment is left, and substr()
    // accepts that position.
    while (start <= decoded.size()) {
        const std::size_t end = decoded.find_first_of("/\\", start);
        const std::string_view segment =
            std::string_view(decoded).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment == "." || segment == "..") return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// A prefix admits addresses below a path of one host: without a "/" after
// the host, "https://example.com" would admit "https://example.com.evil.net"
// and "https://example.com:8443"; such a prefix is taken as the host's root.
std::string anchored_prefix(std::string_view prefix) {
    const std::size_t scheme = prefix.find("://");
    if (scheme == std::string_view::npos) return std::string(prefix);
    if (prefix.find('/', scheme + 3) == std::string_view::npos) return std::string(prefix) + "/";
    return std::string(prefix);
}

bool has_prefix(std::string_view text, std::string_view prefix) {
    // An empty prefix would allow every address.
    if (prefix.empty() || has_dot_segment(text)) return false;
    // The comparison is exact, letter case included, so an address that spells the host
    // differently from the prefix is refused.
    const std::string anchored = anchored_prefix(prefix);
    if (!text.starts_with(anchored)) return false;
    // Whole path segments only: ".../alice" admits ".../alice/x", never ".../alice-evil/x".
    if (anchored.ends_with('/') || text.size() == anchored.size()) return true;
    // The address is longer than the prefix here, so the index is valid. A query or fragment
    // directly after the prefix still belongs to the same path.
    const char next = text[anchored.size()];
    return next == '/' || next == '?' || next == '#';
}

std::string site_root(const UpdateAddresses& addresses) {
    // Without a site base the root is empty, and has_prefix() refuses an empty prefix. A missing
    // setting therefore admits no address.
    if (addresses.site_base.empty()) return {};
    return service_url(addresses.site_base, "/");
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    // A missing member and one of another type, null included, are treated alike, so callers
    // handle one case and get<std::string>() cannot throw on the type.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string hex_of(const unsigned char* digest, unsigned int size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, so the byte 0xA7 becomes "a7".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

bool is_hex_digest(std::string_view text) {
    // SHA-256 has 32 bytes, which is 64 hex digits.
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The manifest may write its checksum in capitals, while hex_of() produces small letters.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The name comes from the address and becomes a file name in the save folder, so separators,
// colons, blanks and percent signs are kept out. The ending is matched in small letters:
// "Setup.EXE" is refused.
bool safe_installer_name(std::string_view name) {
    if (name.size() < 4 || !name.ends_with(".exe")) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    // "." and ".." cannot end in ".exe"; a name is never a path.
    return true;
}

std::string body_failure(const HttpResponse& response) {
    if (response.body_state == BodyState::TooLarge) return "response too large";
    // The body error can be empty, so a general text stands in and the message never ends without
    // a reason.
    return response.body_error.empty() ? std::string("the transfer broke off") : response.body_error;
}

}  // namespace

std::string manifest_json(const UpdateManifest& manifest) {
    namespace jt = common::json_text;
    std::string out = "{";
    jt::append_key(out, "version");
    jt::append_string(out, manifest.version);
    out += ',';
    jt::append_key(out, "url");
    jt::append_string(out, manifest.url);
    out += ',';
    jt::append_key(out, "notes");
    jt::append_string(out, manifest.notes);
    out += ',';
    jt::append_key(out, "sha256");
    // An absent checksum is written as null, not left out, so the object has the same four members
    // in the same order every time.
    if (manifest.sha256) {
        jt::append_string(out, *manifest.sha256);
    } else {
        jt::append_null(out);
    }
    out += '}';
    return out;
}

std::vector<uint32_t> split_version_numbers(std::string_view version) {
    std::vector<uint32_t> numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        std::string_view piece = version.substr(start, dot == std::string_view::npos ? version.npos : dot - start);
        // from_chars() does not accept a plus sign, so one is removed first and "+5" counts as 5.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        bool digits = !piece.empty();
        for (char c : piece) digits = digits && c >= '0' && c <= '9';
        if (digits) {
            uint32_t value = 0;
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            // A piece that is not a number, or does not fit 32 bits, is dropped and the rest still
            // count: "1.4-beta.2" gives {1, 2}.
            if (ec == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return numbers;
}

bool is_newer_version(const std::vector<uint32_t>& candidate, const std::vector<uint32_t>& current) {
    const std::size_t common_size = std::min(candidate.size(), current.size());
    for (std::size_t i = 0; i < common_size; ++i) {
        // The first difference decides, by number and not by text, so {1, 10} is newer than {1,
        // 9}.
        if (candidate[i] != current[i]) return candidate[i] > current[i];
    }
    // With equal leading numbers the longer list wins: {1, 2, 1} is newer than {1, 2}. Equal lists
    // are not newer, and neither is an empty candidate.
    return candidate.size() > current.size();
}

std::optional<UpdateManifest> check_for_update(const UpdateAddresses& addresses, std::string_view current_version,
                                               std::chrono::milliseconds timeout) {
    std::vector<std::string> urls;
    if (!addresses.service_base.empty()) urls.push_back(service_url(addresses.service_base, kManifestPath));
    if (!addresses.mirror_url.empty()) urls.push_back(addresses.mirror_url);
    if (urls.empty()) return std::nullopt;
    auto client = create_http_client({.connect_timeout_ms = timeout.count(), .request_timeout_ms = timeout.count()});
    if (!client) return std::nullopt;
    const std::string root = site_root(addresses);

    std::optional<std::string> body;
    for (const auto& url : urls) {
        HttpRequest request;
        request.url = url;
        request.timeout = timeout;
        request.max_body_bytes = kManifestMaxBytes;
        request.read_error_body = true;
        auto reply = (*client)->send(request);
        if (!reply) continue;
        // Only the site's own address may feed the clock, since a mirror's Date tells another
        // server's time. This comes before the body check because the header is usable even when
        // the body broke off.
        if (has_prefix(url, root)) feed_date_header_to_clock(reply->header("Date"), reply->elapsed, "version");
        if (reply->body_state != BodyState::Complete) continue;
        // The first complete body settles the matter, whatever the status, and no further address
        // is asked.
        body = common::utf8_lossy(reply->body);
        break;
    }
    if (!body) return std::nullopt;

    // The last argument turns exceptions off; text that is not JSON comes back as a discarded
    // value, tested next.
    const auto document = nlohmann::json::parse(*body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    auto version = string_member(document, "version");
    if (!version) return std::nullopt;
    // A version text without any number gives an empty list, which is never newer, so it ends here
    // as "no update".
    if (!is_newer_version(split_version_numbers(*version), split_version_numbers(current_version))) {
        return std::nullopt;
    }
    UpdateManifest manifest;
    manifest.version = *version;
    if (auto url = string_member(document, "url")) {
        manifest.url = *url;
    } else {
        // Without an address in the manifest, a page of the site is given instead, or an empty
        // text when no site is configured.
        manifest.url = root.empty() ? std::string() : service_url(addresses.site_base, "/dps-meter");
    }
    manifest.notes = string_member(document, "notes").value_or("");
    // A missing checksum does not hide the update; it is download_verified_installer() that
    // insists on one.
    manifest.sha256 = string_member(document, "sha256");
    return manifest;
}

Result<std::string> fetch_url(std::string_view url, std::chrono::milliseconds timeout) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return fail("only http and https addresses can be fetched");
    }
    auto client = create_http_client({.connect_timeout_ms = timeout.count(), .request_timeout_ms = timeout.count()});
    if (!client) return fail(client.error());
    HttpRequest request;
    request.url = std::string(url);
    request.timeout = timeout;
    request.max_body_bytes = kFetchMaxBytes;
    // The status is not tested afterwards, so the text of an error page is returned like any other
    // body.
    request.read_error_body = true;
    request.max_redirects = kMaxRedirects;
    auto reply = (*client)->send(request);
    if (!reply) return fail(reply.error());
    if (reply->body_state != BodyState::Complete) return fail(body_failure(*reply));
    return common::utf8_lossy(reply->body);
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return hex_of(digest, size);
}

Result<std::filesystem::path> download_verified_installer(std::string_view url, std::string_view sha256,
                                                          const UpdateAddresses& addresses,
                                                          const std::filesystem::path& save_folder,
                                                          std::chrono::milliseconds timeout) {
    const std::string_view checksum = common::trim_unicode_space(sha256);
    if (!is_hex_digest(checksum)) return fail("the release manifest has no valid SHA-256 checksum");

    // The site's own root or any one of the installer prefixes is enough.
    bool allowed = has_prefix(url, site_root(addresses));
    for (const auto& prefix : addresses.installer_prefixes) allowed = allowed || has_prefix(url, prefix);
    if (!allowed) {
        // These prefixes never permit a download; they only choose a more helpful message for an
        // address already refused.
        for (const auto& prefix : addresses.share_page_prefixes) {
            if (has_prefix(url, prefix)) {
                return fail(std::string(url) + " is a share page, not a file \u2014 open it in a browser");
            }
        }
        return fail("refusing to download an installer from " + std::string(url));
    }

    auto client = create_http_client({.connect_timeout_ms = 10'000, .request_timeout_ms = timeout.count()});
    if (!client) return fail("download failed: " + client.error());
    // The body goes to a private temporary file while it is hashed, never
    // whole into memory; it gets its name only once every check passed.
    auto file = common::AtomicFileWriter::create(save_folder / "installer.download");
    if (!file) return fail("could not save the installer: " + file.error());
    // The deleter frees the context on each of the early returns below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) return fail("download failed: no SHA-256");
    std::string head;  // the first two bytes, for the "MZ" test
    std::size_t size = 0;
    std::string write_error;
    HttpRequest request;
    request.url = std::string(url);
    request.timeout = timeout;
    request.max_body_bytes = kInstallerMaxBytes;
    request.max_redirects = kMaxRedirects;  // https only
    request.body_sink = [&](std::string_view piece, std::string& error) {
        // Pieces can be of any size, so the two bytes may arrive separately: after a first piece
        // "M" only one more byte is taken from the next.
        if (head.size() < 2) head.append(piece.substr(0, 2 - head.size()));
        size += piece.size();
        EVP_DigestUpdate(hash.get(), piece.data(), piece.size());
        if (auto written = file->write(piece); !written) {
            write_error = written.error();
            error = "could not save the installer: " + write_error;
            return false;
        }
        return true;
    };
    auto reply = (*client)->send(request);
    // Tested before the reply, so a failed write is reported as a saving error and not as a failed
    // download.
    if (!write_error.empty()) return fail("could not save the installer: " + write_error);
    if (!reply) return fail("download failed: " + reply.error());
    // The status is judged before size and content, so an error page is reported by its HTTP
    // status and not as a file that is too small.
    if (!reply->success()) return fail("download failed: HTTP " + status_text(reply->status));
    if (reply->body_state != BodyState::Complete) return fail("download failed: " + body_failure(*reply));
    if (size < kInstallerMinBytes) {
        return fail("downloaded file is only " + std::to_string(size) + " bytes \u2014 not an installer");
    }
    if (head != "MZ") return fail("downloaded file is not a Windows installer");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    // Ends the hash over all pieces; the context takes no more data after this.
    EVP_DigestFinal_ex(hash.get(), digest, &digest_size);
    if (!equal_ignoring_ascii_case(hex_of(digest, digest_size), checksum)) {
        return fail("the download does not match the checksum in the manifest");
    }
    LOG_INFO(kUpdateCheckLog, "[UPDATE] checksum verified");

    // The name is everything after the last slash, so "setup.exe?v=2" keeps its query and is
    // refused by the name check.
    const std::size_t slash = url.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (!safe_installer_name(name)) return fail("installer URL does not have a safe .exe filename");

    // Renamed over the old one (never through a link).
    const auto path = save_folder / std::string(name);
    if (auto saved = file->commit(path); !saved) return fail("could not save the installer: " + saved.error());
    return path;
}

}  // namespace services
