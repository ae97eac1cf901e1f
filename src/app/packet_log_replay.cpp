#include "app/packet_log_replay.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "analysis/dps_calculator.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/fight_save_wiring.h"
#include "app/startup_files.h"
#include "app/ui_tick_wiring.h"
#include "common/json_writer.h"
#include "history/boss_snapshot.h"
#include "history/fight_history.h"
#include "history/fight_save_task.h"
#include "history/fight_summary.h"
#include "i18n/lookup.h"
#include "logging/logger.h"
#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"
#include "replay/packet_log.h"
#include "store/data_storage.h"
#include "stream/packet_accumulator.h"

namespace app {
namespace {

constexpr std::string_view kAlreadyRunning = "A packet-log replay is already running";

std::atomic<bool> replay_running{false};

std::mutex push_clock_mutex;
CaptureClockTicks::SteadyNow push_clock;

CaptureClockTicks::SteadyNow replay_push_clock() {
    std::lock_guard lock(push_clock_mutex);
    if (push_clock) return push_clock;
    return [] { return std::chrono::steady_clock::now(); };
}

// Holds the running mark for one replay, its saves included.
class RunningMark {
public:
    RunningMark() : owned_(!replay_running.exchange(true)) {}
    ~RunningMark() {
        if (owned_) replay_running.store(false);
    }
    bool owned() const { return owned_; }

private:
    bool owned_;
};

// The identities learnt from packets; names the page or the character
// switch bound to the local player stay.
void reset_learnt_identities(store::StoreLock& lock) {
    std::unique_lock write(lock.mutex);
    store::DataStorage& s = lock.data;
    ++s.identity_generation;
    s.nicknames.clear();
    s.players.clear();
    s.gear_score_by_entity.clear();
    s.combat_power_by_entity.clear();
    s.main_target = 0;
    s.held_nicknames.clear();
    for (const auto& [id, name] : s.page_nicknames) s.nicknames[id] = name;
}

// One accumulator per stream key, the least recently fed dropped first.
class StreamBuffers {
public:
    stream::PacketAccumulator& of(std::string_view key) {
        auto found = index_.find(std::string(key));
        if (found != index_.end()) {
            order_.splice(order_.begin(), order_, found->second);
            return found->second->second;
        }
        if (order_.size() == kPacketLogStreamKeys) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(std::string(key), stream::PacketAccumulator{});
        index_[order_.front().first] = order_.begin();
        return order_.front().second;
    }

private:
    using Entry = std::pair<std::string, stream::PacketAccumulator>;
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace

bool packet_log_replay_running() { return replay_running.load(); }

void set_replay_push_clock(CaptureClockTicks::SteadyNow clock) {
    std::lock_guard lock(push_clock_mutex);
    push_clock = std::move(clock);
}

Result<std::string> replay_packet_log(const std::filesystem::path& path,
                                      const std::optional<common::ReferenceData>& reference_data_folder,
                                      std::shared_ptr<store::StoreLock> store,
                                      std::shared_ptr<i18n::SkillNameTable> skill_names,
                                      std::shared_ptr<store::NpcNameTable> npc_names,
                                      const std::function<void(int64_t)>& at_time,
                                      const std::function<void(int64_t)>& decoded) {
    const uint64_t hits_before = store->data.damage_generation.load();
    auto processor = protocol::create_stream_processor(store, std::move(skill_names), std::move(npc_names));
    if (reference_data_folder) processor->dot_skill_ids = load_dot_skill_ids(*reference_data_folder);

    replay::PacketLogReader reader;
    if (auto opened = reader.open(path); !opened) return fail(opened.error());
    const stream::FrameSplitter split = [](stream::DecodeState& state, common::ByteView bytes) {
        return protocol::split_frames(static_cast<protocol::StreamProcessor&>(state), bytes);
    };
    const stream::ArrivalCheck arriving = [](common::ByteView buffer) { return protocol::bundle_still_arriving(buffer); };
    StreamBuffers buffers;
    uint64_t packets = 0;
    std::string text;
    while (reader.next(text)) {
        auto packet = replay::read_packet_log_packet(text, reader.line_number());
        if (!packet) return fail(packet.error());
        if (!*packet) continue;
        if (const auto at = (*packet)->at_ms) {
            if (at_time) at_time(*at);
            processor->replay_now = *at;
        }
        ++packets;
        stream::PacketAccumulator& acc = buffers.of((*packet)->stream_key);
        const uint64_t useful_before = processor->useful_frames;
        try {
            stream::accumulate_stream(acc, (*packet)->bytes, *processor, split, arriving, std::chrono::steady_clock::now());
        } catch (const std::exception& e) {
            LOG_WARN(kRootTarget, "[PARSE_PANIC] packet log line dropped: {}", e.what());
            acc.clear();
        } catch (...) {
            LOG_WARN(kRootTarget, "[PARSE_PANIC] packet log line dropped");
            acc.clear();
        }
        if (decoded && (*packet)->at_ms && processor->useful_frames != useful_before) decoded(*(*packet)->at_ms);
    }
    if (!reader.error().empty()) return fail(reader.error());
    const uint64_t hits = store->data.damage_generation.load() - hits_before;
    return "Replay complete. " + std::to_string(packets) + " packets, " + std::to_string(hits) + " damage events.";
}

void keep_top_replayed_fights(std::vector<history::FightRecord>& records) {
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.total_damage > b.total_damage;
    });
    if (records.size() > kReplayedFightLimit) records.resize(kReplayedFightLimit);
}

void ReplayedFights::keep(std::vector<history::FightRecord>& records) {
    std::vector<history::FightRecord> kept;
    std::vector<history::FightRecord> fresh;
    for (auto& record : records) {
        if (ids_.contains(record.id)) {
            kept.push_back(std::move(record));
            continue;
        }
        const auto held = std::find_if(held_.begin(), held_.end(), [&record](const history::FightSummary& saved) {
            return history::same_boss_fight(saved, record);
        });
        if (held != held_.end()) {
            held_ids_.insert(held->id);
            LOG_INFO(kRootTarget, "[REPLAY_SAVE] {} ({}) is in the history already: not saved again",
                     record.boss_name, record.id);
            continue;
        }
        fresh.push_back(std::move(record));
    }
    // The room left goes to the largest new fights.
    const size_t room = kReplayedFightLimit - std::min(ids_.size(), kReplayedFightLimit);
    if (fresh.size() > room) {
        LOG_INFO(kRootTarget, "[REPLAY_SAVE] {} fight(s) not saved: a replay saves {} at most", fresh.size() - room,
                 kReplayedFightLimit);
    }
    keep_top_replayed_fights(fresh);
    if (fresh.size() > room) fresh.resize(room);
    for (auto& record : fresh) {
        ids_.insert(record.id);
        kept.push_back(std::move(record));
    }
    records = std::move(kept);
}

std::string replayed_fights_text(size_t saved, size_t held, size_t not_saved, std::string_view why) {
    const auto fights = [](size_t n) { return std::to_string(n) + (n == 1 ? " fight" : " fights"); };
    std::string text;
    if (saved > 0 || held > 0 || not_saved == 0) {
        text = saved == 0 ? std::string("No fight saved") : fights(saved) + " saved";
        if (held > 0) text += ", " + fights(held) + " already in History";
    }
    if (not_saved > 0) {
        text += (text.empty() ? "" : ", ") + fights(not_saved) + " not saved";
        if (!why.empty()) text += " (" + std::string(why) + ")";
    }
    return text + ".";
}

std::optional<history::FightSaveInputs> replay_save_inputs(AppHandle& app, std::shared_ptr<ReplayedFights> fights) {
    auto in = fight_save_inputs(app);
    if (!in) return in;
    // The replay's own passes read its fights while it runs; the live task's
    // passes wait for its end.
    in->packet_log_replay_running = nullptr;
    in->uploads = {};
    in->setting = [setting = std::move(in->setting)](std::string_view key) -> std::optional<std::string> {
        if (key == history::kUploadEnabledKey) return "false";
        return setting ? setting(key) : std::nullopt;
    };
    in->snapshot = [fights = std::move(fights)](analysis::DpsCalculator& calc, bool force) {
        auto records = history::snapshot_boss_fights(calc, force);
        fights->keep(records);
        // Never sent, as a live fight with no service to send it to.
        for (auto& record : records) record.upload_status = "off";
        return records;
    };
    return in;
}

void mark_replayed_fights_saved(AppState& state) {
    if (!state.store) return;
    std::lock_guard lock(state.calculator.mutex);
    if (!state.calculator.value) return;
    analysis::DpsCalculator& calc = *state.calculator.value;
    // Every target's three figures, read in place: the calculator's lock
    // comes before the store's.
    std::shared_lock store_lock(state.store->mutex);
    for (const auto& [id, entry] : state.store->data.target_fights) {
        calc.saved_boss_targets.insert(id);
        calc.saved_boss_stats[id] = analysis::SavedBossStats{entry.first_hit_ms, entry.last_hit_ms, entry.damage};
    }
}

ReplayFightSaves::ReplayFightSaves(AppHandle& app)
    : app_(app), fights_(std::make_shared<ReplayedFights>(held_fights(app))),
      saves_([&app, fights = fights_] { return replay_save_inputs(app, fights); }) {
    // One try: a history held elsewhere costs the lock's bound once, not
    // once a kill.
    saves_.try_saves_once();
    saves_.run_passes_through([&app](const std::function<void()>& pass) { run_on_writer(app, pass); });
}

std::vector<history::FightSummary> ReplayFightSaves::held_fights(AppHandle& app) {
    auto state = app.state<AppState>();
    if (!state || !state->history) return {};
    return history::list_fights(*state->history);
}

void ReplayFightSaves::finish() {
    saves_.finish();
    // Its entities are marked saved below: a fight whose save failed (the
    // history busy) goes to the live task, which writes it later.
    not_saved_reason_ = saves_.last_save_error();
    if (auto unsaved = saves_.take_unsaved(); !unsaved.empty()) {
        const size_t count = unsaved.size();
        for (const auto& record : unsaved) not_saved_.insert(record.id);
        if (hand_unsaved_fights_over(app_, std::move(unsaved), not_saved_reason_)) {
            LOG_WARN(kRootTarget, "[REPLAY_SAVE] {} fight(s) not saved yet ({}): the fight save task tries again",
                     count, saves_.last_save_error());
        } else {
            LOG_WARN(kRootTarget, "[REPLAY_SAVE] {} fight(s) not saved: {}", count, saves_.last_save_error());
        }
    }
    if (auto state = app_.state<AppState>()) mark_replayed_fights_saved(*state);
}

Result<std::string> replay_file(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state || !state->store) return fail(argument_error(call.command, "state", "state not managed"));
    RunningMark mark;
    if (!mark.owned()) return fail(std::string(kAlreadyRunning));
    const std::filesystem::path path = call.args.get<std::string>("filePath");
    // A bad file changes nothing: it is read once before any reset, and
    // refused when unreadable or when a packet's time is out of range. What
    // is not a regular file (a device, a FIFO) is refused at its opening, so
    // the mark goes with the answer.
    if (auto checked = replay::check_packet_log(path); !checked) return fail(checked.error());

    LOG_INFO(kRootTarget, "[COMBAT_RESET_SOURCE] source=packet_replay");
    {
        std::lock_guard lock(state->calculator.mutex);
        if (state->calculator.value) analysis::reset_combat_data(*state->calculator.value, true);
    }
    reset_learnt_identities(*state->store);

    std::shared_ptr<i18n::SkillNameTable> skills;
    if (state->language_tables) skills = state->language_tables->skill_names;
    Result<std::string> result = fail(std::string("Replay task failed"));
    // The tick's passes and the fight saves run at the log's clock, as they
    // would have run while the packets arrived; the live tick leaves the
    // meter to these ticks meanwhile, and they show it.
    CaptureClockTicks ticks(call.app);
    ticks.show_view(replay_push_clock());
    ReplayFightSaves saves(call.app);
    try {
        // Only a line that decoded something keeps the ticks running: sparse
        // lines of nothing cost a pass each, not a quiet window each.
        result = replay_packet_log(
            path, state->reference_data_folder, state->store, skills, state->npc_names,
            [&ticks, &saves](int64_t at_ms) {
                ticks.run_due(at_ms);
                saves.advance_to(at_ms);
            },
            [&ticks](int64_t at_ms) { ticks.heard(at_ms); });
    } catch (const std::exception& e) {
        return fail(std::string("Replay task failed: ") + e.what());
    }
    ticks.finish();
    saves.finish();
    if (!result) return fail(result.error());
    // Saved: the fights it chose that the history now lists, as last written.
    size_t saved = 0;
    if (state->history) {
        const auto listed = history::list_fights(*state->history);
        for (const auto& id : saves.fights().ids()) {
            if (saves.not_saved_ids().contains(id)) continue;
            saved += std::any_of(listed.begin(), listed.end(), [&id](const auto& f) { return f.id == id; }) ? 1 : 0;
        }
    }
    std::string answer;
    common::json::append_string(answer, *result + " " +
                                            replayed_fights_text(saved, saves.fights().held_ids().size(),
                                                                 saves.not_saved(), saves.not_saved_reason()));
    return answer;
}

}  // namespace app
