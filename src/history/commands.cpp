/*
 * Answers the history pages' requests by reading the history folder. The fight lists come from the
 * index, with a file check added for replays; the run statistics also open each requested record.
 * For those, collect_fight_run_stats filters the ids against the index, parse_fight_metadata reads
 * the record, build_run_players condenses its actors, and serialize_fight_run_stats writes the
 * outcome as JSON. A record that cannot be read drops out of the statistics silently, while
 * loading a single fight passes the error text on.
 */
#include "history/commands.h"

#include <sys/stat.h>

#include <unordered_set>

#include "common/file_read.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace history {
namespace {

using common::json::Reader;

// The id goes into the path as it is, so both users of this helper test it with is_valid_fight_id
// first; an id such as "../x" would otherwise lead out of the folder.
std::filesystem::path file_of(const FightHistory& h, std::string_view id, std::string_view suffix) {
    std::string name(id);
    name += suffix;
    return h.folder() / name;
}

// Metadata following links; a folder does not count.
bool replay_file_present(const FightHistory& h, std::string_view id) {
    struct stat info {};
    // Any failure counts as no replay: a missing file, a link to nothing or a folder that may not
    // be searched.
    if (::stat(file_of(h, id, kReplaySuffix).c_str(), &info) != 0) return false;
    return !S_ISDIR(info.st_mode);
}

// Held at the 32-bit maximum instead of wrapping to a small number.
uint32_t count_u32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

// "12345" gives false and "Ari7" true. An empty nickname gives false too, so build_run_players
// leaves such an actor out. The bytes of non-ASCII letters count as non-digits.
bool has_non_digit(std::string_view nickname) {
    for (char c : nickname) {
        if (c < '0' || c > '9') return true;
    }
    return false;
}

}  // namespace

std::vector<FightSummary> collect_fight_history(const FightHistory& history) {
    auto list = list_fights(history);
    if (list.size() >= 2) sort_fights_newest_first(list);
    return list;
}

std::vector<FightSummary> collect_replay_fights(const FightHistory& history) {
    auto list = collect_fight_history(history);
    std::vector<FightSummary> kept;
    for (auto& summary : list) {
        if (is_valid_fight_id(summary.id) && replay_file_present(history, summary.id)) kept.push_back(std::move(summary));
    }
    return kept;
}

// Works in two passes: the first notes where each top-level value starts, the second seeks back
// and builds the wanted ones. The order of the keys in the file therefore does not matter.
Result<Metadata> parse_fight_metadata(std::string_view text) {
    if (text.size() > kMaxRecordTextBytes) return fail("Record text exceeds size limit");
    Reader r(text);
    if (r.peek() != common::json::Token::Object) {
        r.fail_type("struct Metadata");
        return fail(r.error());
    }
    // Every value is checked for form here and skipped; only the two read
    // below are built.
    std::vector<Reader::Entry> entries;
    if (!r.read_entries(entries, "struct Metadata")) return fail(r.error());
    // Kept because the seeks below move the reader. A missing field is reported at this offset,
    // and the final check resumes from it.
    const size_t end = r.offset();
    const Reader::Entry* actors = nullptr;
    const Reader::Entry* stones = nullptr;
    for (const auto& entry : entries) {
        // A slot is null until its key is met, so a second "actors" is an error even with an equal
        // value. The slots point into entries, which must not change from here on.
        const Reader::Entry** slot = entry.key == "actors" ? &actors : entry.key == "spiritstoneEvents" ? &stones : nullptr;
        if (!slot) continue;
        if (*slot) {
            r.fail_at(entry.key_offset, "duplicate field `" + entry.key + "`");
            return fail(r.error());
        }
        *slot = &entry;
    }
    if (!actors) {
        r.fail_at(end, "missing field `actors`");
        return fail(r.error());
    }
    Metadata metadata;
    r.seek(actors->value_offset);
    common::json::read_value(r, metadata.actors);
    if (r.failed()) return fail(r.error());
    // An absent key leaves the list unset, which later reads as "unknown" and not as zero uses.
    if (stones) {
        r.seek(stones->value_offset);
        common::json::read_value(r, metadata.spiritstone_events);
        if (r.failed()) return fail(r.error());
    }
    // Building a value leaves the reader inside the object; without this seek, finish would run
    // into the rest of the record.
    r.seek(end);
    if (!r.finish()) return fail(r.error());
    return metadata;
}

// Keeps the actors' order. With events of actors 7, 9 and 7, actor 7 gets 2 and an actor without
// events gets 0; with no event list at all the count stays unset.
std::vector<RunStatsPlayer> build_run_players(const std::vector<analysis::DetailsActorSummary>& actors,
                                              const std::optional<std::vector<SpiritstoneEvent>>& events) {
    std::vector<RunStatsPlayer> players;
    for (const auto& actor : actors) {
        if (!has_non_digit(actor.nickname)) continue;
        // Filled by position, so the order must follow the fields of RunStatsPlayer; swapping two
        // of the strings would still compile.
        RunStatsPlayer player{actor.actor_id, actor.nickname, actor.job, actor.server_tag, actor.deaths, std::nullopt};
        if (events) {
            size_t count = 0;
            for (const auto& event : *events) count += event.actor_id == actor.actor_id;
            player.spiritstones = count_u32(count);
        }
        players.push_back(std::move(player));
    }
    return players;
}

std::vector<FightRunStats> collect_fight_run_stats(const FightHistory& history, const std::vector<std::string>& ids) {
    std::unordered_set<std::string> known;
    // An index entry that breaks the id rule (edited by hand) never names a file.
    for (auto& summary : list_fights(history)) {
        if (is_valid_fight_id(summary.id)) known.insert(std::move(summary.id));
    }
    // Views into ids, which outlives this set, so no id is copied.
    std::unordered_set<std::string_view> taken;
    std::vector<FightRunStats> out;
    // The cut is by position and comes before the filters: of 300 ids the last 44 are dropped even
    // when earlier ones were unknown or repeated.
    const size_t looked_at = std::min(ids.size(), kMaxRunStatsIds);
    for (size_t i = 0; i < looked_at; ++i) {
        const std::string& id = ids[i];
        if (!known.contains(id)) continue;
        // Marked before the file is read, so a repeated id whose record is unreadable is not tried
        // twice.
        if (!taken.insert(id).second) continue;
        auto text = common::read_file_bounded(file_of(history, id, ".json"), kMaxRecordTextBytes);
        if (!text || !common::valid_utf8(*text)) continue;
        auto metadata = parse_fight_metadata(*text);
        if (!metadata) continue;
        FightRunStats entry;
        entry.id = id;
        entry.players = build_run_players(metadata->actors, metadata->spiritstone_events);
        // Summed in 64 bits so that the total cannot wrap before it is held at the 32-bit maximum.
        // Only the players kept above count.
        uint64_t deaths = 0;
        for (const auto& player : entry.players) deaths += player.deaths;
        entry.deaths = static_cast<uint32_t>(std::min<uint64_t>(deaths, UINT32_MAX));
        // Counts every event of the record, also those of actors left out of the players, so it
        // can exceed the sum over the players.
        if (metadata->spiritstone_events) entry.spiritstones = count_u32(metadata->spiritstone_events->size());
        out.push_back(std::move(entry));
    }
    return out;
}

std::string serialize_fight_run_stats(const std::vector<FightRunStats>& stats) {
    std::string out;
    common::json::Writer w(out);
    // The key is written either way, with null for an unset count, so a reader can tell "unknown"
    // from 0.
    auto optional_count = [&](const std::optional<uint32_t>& v) {
        if (v) {
            w.value(*v);
        } else {
            w.null();
        }
    };
    w.begin_array();
    for (const auto& entry : stats) {
        w.begin_object();
        w.key("id");
        w.value(std::string_view(entry.id));
        w.key("deaths");
        w.value(entry.deaths);
        w.key("spiritstones");
        optional_count(entry.spiritstones);
        w.key("players");
        w.begin_array();
        for (const auto& p : entry.players) {
            w.begin_object();
            w.key("actorId");
            w.value(p.actor_id);
            w.key("nickname");
            w.value(std::string_view(p.nickname));
            w.key("job");
            w.value(std::string_view(p.job));
            w.key("serverTag");
            w.value(std::string_view(p.server_tag));
            w.key("deaths");
            w.value(p.deaths);
            w.key("spiritstones");
            optional_count(p.spiritstones);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    return out;
}

// The record is parsed and written anew, so the text holds what FightRecord carries and not the
// bytes of the file.
Result<std::string> load_fight(const FightHistory& history, std::string_view id) {
    auto record = read_fight_record(history, id);
    if (!record) return fail(record.error());
    const std::string out = common::json::to_text(*record);
    return out;
}

// read_fight_replay opens the fight's record first and refuses when that names no replay, so a
// replay file without its record does not load.
Result<std::string> load_fight_replay(const FightHistory& history, std::string_view id) {
    auto data = read_fight_replay(history, id);
    if (!data) return fail(data.error());
    return common::json::to_text(*data);
}

}  // namespace history
