/*
 * Answers whether the process may capture raw packets, and ends the program on request.
 * is_process_elevated gathers the effective uid and the kernel's status text, and
 * elevated_from_status judges them as plain values.
 */
#include "app/process_commands.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "app/app_handle.h"

namespace app {
namespace {

// Bit number of CAP_NET_RAW in the Linux capability mask: 0x2000 has just this bit set.
constexpr unsigned kCapNetRaw = 13;

// The value of the "CapEff:" line, when there is exactly one readable one.
std::optional<uint64_t> effective_capabilities(std::string_view status) {
    constexpr std::string_view kKey = "CapEff:";
    std::optional<uint64_t> found;
    while (!status.empty()) {
        auto end = status.find('\n');
        std::string_view line = status.substr(0, end);
        status = end == std::string_view::npos ? std::string_view{} : status.substr(end + 1);
        if (!line.starts_with(kKey)) continue;
        // A second CapEff line makes the text ambiguous, so neither value is used.
        if (found) return std::nullopt;
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        uint64_t value = 0;
        auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
        // The whole rest of the line must be hex digits: "0000000000002000" gives 0x2000, while
        // trailing text or more than 64 bits gives no value.
        if (line.empty() || error != std::errc{} || rest != line.data() + line.size()) return std::nullopt;
        found = value;
    }
    return found;
}

}  // namespace

bool elevated_from_status(uid_t effective_uid, std::string_view proc_status) {
    if (effective_uid == 0) return true;
    auto caps = effective_capabilities(proc_status);
    return caps && ((*caps >> kCapNetRaw) & 1u) != 0;
}

bool is_process_elevated() {
    std::ifstream file("/proc/self/status");
    std::ostringstream text;
    // A file that cannot be opened leaves the text empty, so only uid 0 passes.
    if (file) text << file.rdbuf();
    return elevated_from_status(geteuid(), text.str());
}

Result<std::string> is_admin(const CommandCall&) { return std::string(is_process_elevated() ? "true" : "false"); }

Result<std::string> quit_app(const CommandCall& call) {
    call.app.exit(0);
    return std::string(kNullAnswer);
}

}  // namespace app
