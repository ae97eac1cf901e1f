/*
 * Converts page names to URIs of the program's origin and back to embedded file paths, and picks
 * content types by name ending. The way back tests the origin first, then the path, which is
 * refused rather than decoded or normalised.
 */
#include "shell/page_uri.h"

#include <array>
#include <utility>

namespace shell {
namespace {

constexpr std::string_view kOriginPrefix = "movrix://app/";

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string app_page_uri(std::string_view page) {
    std::string uri(kOriginPrefix);
    uri += page;
    return uri;
}

bool is_app_uri(std::string_view uri) { return uri.substr(0, kOriginPrefix.size()) == kOriginPrefix; }

std::optional<std::string> embedded_path_for_uri(std::string_view uri) {
    if (!is_app_uri(uri)) return std::nullopt;
    std::string_view path = uri.substr(kOriginPrefix.size());
    // Cut before the checks, so a percent sign in a query does no harm.
    if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
    if (path.empty()) return std::nullopt;
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    if (path.find_first_of(std::string_view("\\%\0", 3)) != std::string_view::npos) return std::nullopt;
    std::string_view rest = path;
    // "js/app.js" passes as "js", then "app.js", giving "web/js/app.js"; "js//a" and "js/" fail on
    // an empty segment.
    while (true) {
        auto slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return "web/" + std::string(path);
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    }};
    // Matching is case-sensitive, so "A.PNG" gets the fallback type.
    for (const auto& [extension, type] : kTypes) {
        if (ends_with(path, extension)) return type;
    }
    return "application/octet-stream";
}

}  // namespace shell
