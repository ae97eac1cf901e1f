#pragma once
// Which of the user's own boss skill names (the setting
// "assist.bossSkillNames") may be sent to the web service.

#include <map>
#include <string>
#include <string_view>

namespace world {

inline constexpr std::size_t kMaxSubmittedNameScalars = 40;

// A move key as the service takes it: 1 to 64 ASCII letters, digits or
// underscores, a slash, then 1 to 3 ASCII digits and nothing else.
bool is_submittable_move_key(std::string_view key);

// The setting's text (a JSON object of move key -> name) filtered: string
// values under a submittable key, trimmed of Unicode white space, not empty,
// cut to their first 40 scalar values. Text that is not a JSON object gives
// no entries.
std::map<std::string, std::string> submittable_boss_names(std::string_view setting_text);

}  // namespace world
