#include "platform/hotkeys.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

std::string ascii_case(std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<uint32_t> modifier_bit(std::string_view token) {
    const std::string lower = ascii_case(token, false);
    if (lower == "alt") return kHotkeyAlt;
    if (lower == "ctrl" || lower == "control") return kHotkeyCtrl;
    if (lower == "shift") return kHotkeyShift;
    if (lower == "win" || lower == "super") return kHotkeyWin;
    return std::nullopt;
}

struct NamedKey {
    std::string_view name;
    uint32_t code;
};

constexpr std::array kNamedKeys{
    NamedKey{"UP", 38},        NamedKey{"DOWN", 40},      NamedKey{"LEFT", 37},      NamedKey{"RIGHT", 39},
    NamedKey{"TAB", 9},        NamedKey{"ESC", 27},       NamedKey{"ESCAPE", 27},    NamedKey{"END", 35},
    NamedKey{"HOME", 36},      NamedKey{"PGUP", 33},      NamedKey{"PAGEUP", 33},    NamedKey{"PGDN", 34},
    NamedKey{"PAGEDOWN", 34},  NamedKey{"INSERT", 45},    NamedKey{"DELETE", 46},    NamedKey{"ENTER", 13},
    NamedKey{"RETURN", 13},    NamedKey{"SPACE", 32},     NamedKey{"BACKSPACE", 8},  NamedKey{"NUM*", 106},
    NamedKey{"NUM+", 107},     NamedKey{"NUM-", 109},     NamedKey{"NUM.", 110},     NamedKey{"NUM/", 111},
};

std::optional<uint32_t> key_code(std::string_view token) {
    const std::string upper = ascii_case(token, true);
    if (upper.size() == 1) {
        const char c = upper[0];
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<uint32_t>(c);
        switch (c) {
            case '\'': return 222;
            case '+':
            case '=': return 187;
            case ',': return 188;
            case '-': return 189;
            case '.': return 190;
            case '/': return 191;
            case ';': return 186;
            case '[': return 219;
            case '\\': return 220;
            case ']': return 221;
            case '`': return 192;
            default: return std::nullopt;
        }
    }
    for (int n = 1; n <= 12; ++n) {
        if (upper == "F" + std::to_string(n)) return static_cast<uint32_t>(111 + n);
    }
    if (upper.size() == 4 && upper.starts_with("NUM") && upper[3] >= '0' && upper[3] <= '9') {
        return static_cast<uint32_t>(96 + (upper[3] - '0'));
    }
    for (const auto& named : kNamedKeys) {
        if (upper == named.name) return named.code;
    }
    return std::nullopt;
}

std::atomic<uint64_t> g_generation{0};
std::mutex g_pending_mutex;
std::optional<std::pair<uint64_t, HotkeyBindings>> g_pending;

}  // namespace

std::optional<HotkeyBinding> parse_hotkey(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;

    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t plus = text.find('+', start);
        parts.emplace_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }

    // A trailing "+" is the plus key: alone or after a modifier it is its
    // own token, otherwise it belongs to the key before it ("NUM+").
    std::vector<std::string> tokens;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (!parts[i].empty()) {
            tokens.push_back(parts[i]);
        } else if (last) {
            if (tokens.empty() || modifier_bit(tokens.back())) {
                tokens.emplace_back("+");
            } else {
                tokens.back() += "+";
            }
        }
    }

    HotkeyBinding binding;
    for (const auto& token : tokens) {
        if (auto bit = modifier_bit(token)) {
            binding.modifiers |= *bit;
            continue;
        }
        auto code = key_code(token);
        if (!code) return std::nullopt;
        binding.key = *code;  // a later key replaces an earlier one
    }
    if (binding.modifiers == 0 || binding.key == 0) return std::nullopt;
    return binding;
}

uint64_t publish_hotkey_bindings(const HotkeyBindings& bindings) {
    const uint64_t generation = g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    std::lock_guard lock(g_pending_mutex);
    // Two publications racing: the slot keeps the newer generation.
    if (!g_pending || g_pending->first < generation) g_pending = std::pair{generation, bindings};
    return generation;
}

std::optional<std::pair<uint64_t, HotkeyBindings>> take_pending_hotkey_bindings() {
    std::lock_guard lock(g_pending_mutex);
    return std::exchange(g_pending, std::nullopt);
}

}  // namespace platform
