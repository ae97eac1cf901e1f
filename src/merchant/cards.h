#pragma once
// The merchant card page's questions: its pending card and its size and
// offsets, kept under "tools.merchant.cards.".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config {
class Settings;
}

namespace merchant {

inline constexpr std::string_view kCardSettingPrefix = "tools.merchant.cards.";
inline constexpr std::string_view kMerchantCardWindow = "tool_merchantCards";

// "tools.merchant.cards.<name>" as a whole signed 32-bit decimal ("+" or
// "-" once, then digits only); `fallback` when missing, malformed or out
// of range.
int32_t read_card_setting(const config::Settings& settings, std::string_view name, int32_t fallback);

// The card answer {"token","category","uiSize","offsetX","offsetY"} for the
// pending card, or none when no card is pending.
std::optional<std::string> merchant_card_state_json(const config::Settings& settings);

}  // namespace merchant
