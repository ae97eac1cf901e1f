#pragma once
// The program's own URI scheme: where the shipped pages are served from and
// the only origin allowed to call commands.

#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view kAppScheme = "movrix";
inline constexpr std::string_view kAppOrigin = "movrix://app";

// Sent with every page: scripts, frames and connections only from the
// program itself.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// "index.html" -> "movrix://app/index.html".
std::string app_page_uri(std::string_view page);

// True for a URI of the program's own origin (scheme, host and the "/" that
// follows must match exactly).
bool is_app_uri(std::string_view uri);

// The embedded file a URI of the program's origin names ("web/..."), or
// nothing for another origin, an empty path, "." or ".." segments, a
// backslash, a percent escape or a NUL. Query and fragment are ignored.
std::optional<std::string> embedded_path_for_uri(std::string_view uri);

// Content type by file name extension; "application/octet-stream" otherwise.
std::string_view mime_type_for(std::string_view path);

}  // namespace shell
