#pragma once
// The replay page's view of one saved fight: the record, the replay with
// the boss gauge events re-decoded from its server frames (the frames
// themselves dropped), and the damage rebuilt from its hits.

#include <string>
#include <string_view>

#include "common/result.h"
#include "history/fight_history.h"
#include "replay/replay_data.h"
#include "replay_view/replay_damage.h"

namespace replay_view {

struct ReplayView {
    history::FightRecord record;
    replay::ReplayData data;  // no frames
    ReplayDamage damage;
};

inline constexpr std::string_view kUnsupportedReplayVersion = "Unsupported replay version";

// Reads the replay, then the record (their readers' errors unchanged),
// accepts versions 1 and 2, merges the gauge events of "serverFrame" frames
// up to the end not already saved, sorts, rebuilds the damage. `npc` may be
// null.
Result<ReplayView> build_replay_view(const history::FightHistory& history, std::string_view id,
                                     const store::NpcNameTable* npc);

// The view's "data": every member of the replay but "frames", keys in
// ascending byte order in every object, 32-bit floats written as the 64-bit
// value of the same number.
void write_replay_view_data(const replay::ReplayData& data, std::string& out);
void write_replay_damage(const ReplayDamage& damage, std::string& out);
// {"fight":…,"data":…,"damage":…}, compact.
std::string serialize_replay_view(const ReplayView& view);

Result<std::string> load_replay_view(const history::FightHistory& history, std::string_view id,
                                     const store::NpcNameTable* npc);

}  // namespace replay_view
