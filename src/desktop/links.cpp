#include "desktop/links.h"

#include "logging/logger.h"

namespace desktop {
namespace {

constexpr const char* kLinksLog = "desktop::links";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

bool is_web_link(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url.front())) return false;
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return false;
    const std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//") || rest.size() == 2) return false;
    // One argument for the handler: no line breaks or other control bytes.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void open_url_with_shell(std::string_view url, const Launcher& launch) {
    if (!is_web_link(url)) {
        // The text itself is the page's: it is not written to the log.
        LOG_WARN(kLinksLog, "open_url: refused a link that is not http or https ({} bytes)", url.size());
        return;
    }
    (void)launch({"xdg-open", std::string(url)});
}

}  // namespace desktop
