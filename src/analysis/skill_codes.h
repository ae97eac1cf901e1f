#pragma once
// The skill-code and mob-code readings live with the reference tables; the
// processor uses them under their own names.

#include "gamedata/skill_codes.h"

namespace analysis {

using gamedata::class_by_prefix;
using gamedata::class_english_name;
using gamedata::class_job_id;
using gamedata::class_job_name;
using gamedata::class_of_skill_code;
using gamedata::class_of_skill_codes;
using gamedata::expand_short_skill_code;
using gamedata::is_installed_effect_skill;
using gamedata::is_player_skill_code;
using gamedata::is_spirit_mob_code;
using gamedata::is_summon_skill_code;
using gamedata::kNoClass;
using gamedata::match_korean_class_name;
using gamedata::PlayerClass;
using gamedata::summon_class_of;

}  // namespace analysis
