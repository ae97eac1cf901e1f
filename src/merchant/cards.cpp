/*
 * Turns stored setting text into bounded numbers and joins them with the pending card in one JSON
 * object. Parsing is strict and replaces a bad text as a whole with the fallback; display limits
 * are applied afterwards, so a well-formed but extreme value is clamped instead of dropped.
 * Nothing is written back to the settings.
 */
#include "merchant/cards.h"

#include <algorithm>
#include <charconv>

#include "common/json_writer.h"
#include "config/settings.h"
#include "merchant/signals.h"

namespace merchant {

int32_t read_card_setting(const config::Settings& settings, std::string_view name, int32_t fallback) {
    std::string key(kCardSettingPrefix);
    key += name;
    const auto stored = settings.get_setting(key);
    if (!stored) return fallback;
    std::string_view text = *stored;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars takes a minus sign of its own, so without this test "--5" would lose one sign
    // above and come out as 5.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fallback;
    }
    // Digits only from here, so from_chars fails only on overflow.
    int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return fallback;
    // Negated in 64 bits, so "-2147483648" is accepted while "2147483648" gives the fallback.
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return fallback;
    return static_cast<int32_t>(value);
}

std::optional<std::string> merchant_card_state_json(const config::Settings& settings) {
    const auto card = pending_merchant_card();
    if (!card) return std::nullopt;
    // A stored "9" is clamped to 5, while "9px" gives the default 3.
    const int32_t ui_size = std::clamp(read_card_setting(settings, "uiSize", 3), 1, 5);
    const int32_t offset_x = std::clamp(read_card_setting(settings, "offsetX", 0), -500, 500);
    const int32_t offset_y = std::clamp(read_card_setting(settings, "offsetY", 0), -500, 500);
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    w.field("token", card->sequence);
    w.field("category", card->code);
    w.field("uiSize", ui_size);
    w.field("offsetX", offset_x);
    w.field("offsetY", offset_y);
    w.end_object();
    return out;
}

}  // namespace merchant
