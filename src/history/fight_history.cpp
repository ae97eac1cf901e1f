#include "history/fight_history.h"

#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/file_io.h"
#include "common/file_read.h"
#include "common/folder_lock.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "logging/logger.h"

namespace history {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFightHistoryLog = "history::fight_history";
constexpr std::string_view kIndexName = "index.json";

struct IndexCache {
    std::vector<FightSummary> list;
    common::FileStamp stamp;  // the index file's version the list was read from
    uint64_t generation = 0;
};

}  // namespace

// The replay file written last and the time of its latest event.
struct ReplayNote {
    std::string id;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified_ns = 0;
    int64_t latest_event_ms = 0;
};

struct FolderState : std::enable_shared_from_this<FolderState> {
    std::timed_mutex write_mutex;  // held across every read-modify-write, before the folder lock
    std::mutex cache_mutex;
    std::optional<IndexCache> cache;
    uint64_t generation = 0;  // raised by every in-process write
    std::optional<ReplayNote> last_replay;  // under write_mutex
    std::mutex hook_mutex;
    std::shared_ptr<HistoryChangeHook> hook;  // under hook_mutex
    common::LockStop stop;  // the waits of every store on the folder
};

namespace {

// One state per folder, shared by every store opened on it.
std::shared_ptr<FolderState> state_for(const fs::path& folder) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<FolderState>> registry;
    std::error_code ec;
    const fs::path key = fs::weakly_canonical(folder, ec);
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[(ec ? folder : key).string()];
    if (auto existing = slot.lock()) return existing;
    auto state = std::make_shared<FolderState>();
    slot = state;
    return state;
}

void invalidate(FolderState& state) {
    std::lock_guard lock(state.cache_mutex);
    ++state.generation;
    state.cache.reset();
}

// Every read-modify-write of the folder: first this process's threads, then
// the other processes writing the same history (meterctl beside the
// program), each re-reading the index under it. Waited for within a bound:
// a process stopped while holding it fails the write with this text, never
// a save answered as done. A folder that cannot be locked at all is never
// written: two processes would each take the same free id or index.
struct WriteLock {
    std::unique_lock<std::timed_mutex> local;
    common::FolderLock folder;
};

Result<WriteLock> lock_for_write(const FightHistory& h) {
    // One bound for both waits.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + h.lock_wait();
    std::unique_lock local(h.state().write_mutex, deadline);
    std::optional<common::FolderLock> folder;
    common::LockWaitPolicy wait = h.lock_policy();
    if (local.owns_lock()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait.bound = std::max(left, std::chrono::milliseconds(0));
        if (auto got = common::FolderLock::acquire(h.folder(), wait)) folder.emplace(std::move(*got));
    }
    if (!folder) {
        if (wait.stop && wait.stop->stopped()) {
            return fail("History busy: another process is writing in " + h.folder().string() +
                        " as the program ends; nothing saved");
        }
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(h.lock_wait());
        return fail("History busy: another process has been writing in " + h.folder().string() + " for " +
                    std::to_string(waited.count()) + " s; nothing saved");
    }
    if (!folder->held()) {
        return fail("History folder " + h.folder().string() + " cannot be locked against other processes (" +
                    common::error_text(folder->error()) + "); nothing saved");
    }
    return WriteLock{std::move(local), std::move(*folder)};
}

// Called with no lock of the folder held, so a listener may read it at once.
void tell_change(const FightHistory& h, std::string_view kind, std::string_view id) {
    std::shared_ptr<HistoryChangeHook> hook;
    {
        std::lock_guard lock(h.state().hook_mutex);
        hook = h.state().hook;
    }
    if (hook && *hook) (*hook)(HistoryChange{kind, id});
}

fs::path record_path(const FightHistory& h, std::string_view id) { return h.folder() / (std::string(id) + ".json"); }
fs::path replay_path(const FightHistory& h, std::string_view id) {
    return h.folder() / (std::string(id) + std::string(kReplaySuffix));
}

Result<std::string> read_text(const fs::path& path) {
    auto text = common::read_file_bounded(path, kMaxRecordTextBytes);
    if (!text) return fail(text.error().text);
    if (!common::valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    return std::move(*text);
}

Status write_text(const FightHistory& h, const fs::path& path, std::string_view text) {
    auto written = common::replace_file_atomically(path, text);
    invalidate(h.state());
    return written;
}

// The summaries of every record file, newest first (file name order among
// equal start times).
std::vector<FightSummary> summaries_from_records(const FightHistory& h) {
    std::vector<std::pair<std::string, FightSummary>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(h.folder(), ec)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".json" || path.filename() == kIndexName) continue;
        if (!entry.is_regular_file(ec)) continue;
        auto text = read_text(path);
        if (!text) continue;
        auto summary = parse_fight_summary(*text);
        if (!summary) continue;
        found.emplace_back(path.filename().string(), std::move(*summary));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FightSummary> list;
    list.reserve(found.size());
    for (auto& [name, summary] : found) list.push_back(std::move(summary));
    sort_fights_newest_first(list);
    return list;
}

// The index a write starts from. An index that exists but does not parse is
// kept as "index.json.bad" and rebuilt from the record files, so a write
// never replaces the history with a list built from nothing.
std::vector<FightSummary> index_for_write(const FightHistory& h) {
    auto text = common::read_file_bounded(h.index_path(), kMaxRecordTextBytes);
    if (!text) {
        if (text.error().kind == common::FileReadError::Kind::Missing) return {};
    } else if (auto list = parse_fight_index(*text)) {
        return std::move(*list);
    }
    std::error_code ec;
    fs::path bad = h.index_path();
    bad += ".bad";
    fs::rename(h.index_path(), bad, ec);
    LOG_WARN(kFightHistoryLog, "Unreadable fight index kept as {}; rebuilt from the record files", bad.string());
    return summaries_from_records(h);
}

void write_index_logged(const FightHistory& h, const std::vector<FightSummary>& list) {
    if (auto written = write_fight_index(h, list); !written) LOG_WARN(kFightHistoryLog, "{}", written.error());
}

void append_u32_le(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

FightHistory::FightHistory(fs::path folder)
    : folder_(std::move(folder)), index_path_(folder_ / kIndexName), state_(state_for(folder_)) {}

void FightHistory::stop_lock_waits() const { state_->stop.stop(); }

common::LockWaitPolicy FightHistory::lock_policy() const {
    return {lock_wait_, heeds_stop_ && state_ ? &state_->stop : nullptr};
}

bool is_valid_fight_id(std::string_view id) {
    if (id.empty() || id.size() > 160) return false;
    const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    // A fight named after the folder's own files would read, overwrite or
    // delete them ("index" names the index). Any case: a folder may sit on a
    // file system that ignores it.
    constexpr std::string_view kReserved = kIndexName.substr(0, kIndexName.find('.'));
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return plain && !std::equal(id.begin(), id.end(), kReserved.begin(), kReserved.end(),
                                [&](char a, char b) { return lower(a) == b; });
}

std::shared_ptr<FightHistory> open_fight_history(const fs::path& data_folder) {
    const fs::path folder = data_folder / "history";
    ::mkdir(folder.c_str(), 0700);
    // Index, record and replay writes killed before their rename.
    if (const auto removed = common::remove_stale_temp_files(folder); removed > 0) {
        LOG_INFO(kFightHistoryLog, "Removed {} leftover temporary file(s) in {}", removed, folder.string());
    }
    auto history = std::make_shared<FightHistory>(folder);
    std::error_code ec;
    if (!fs::exists(history->index_path(), ec) && !ec) {
        if (auto lock = lock_for_write(*history); !lock) {
            LOG_WARN(kFightHistoryLog, "Fight index not rebuilt: {}", lock.error());
        } else if (!fs::exists(history->index_path(), ec)) {
            write_index_logged(*history, summaries_from_records(*history));
        }
    }
    return history;
}

std::vector<FightSummary> list_fights(const FightHistory& h) {
    const auto stamp = common::file_stamp(h.index_path());
    if (!stamp) return {};
    FolderState& state = h.state();
    uint64_t generation = 0;
    {
        std::lock_guard lock(state.cache_mutex);
        generation = state.generation;
        if (state.cache && state.cache->stamp == *stamp && state.cache->generation == generation) {
            return state.cache->list;
        }
    }
    std::vector<FightSummary> list;
    if (auto text = read_text(h.index_path())) {
        if (auto parsed = parse_fight_index(*text)) {
            list = std::move(*parsed);
        } else {
            LOG_WARN(kFightHistoryLog, "Fight index does not parse: {}", parsed.error());
        }
    }
    std::lock_guard lock(state.cache_mutex);
    if (state.generation == generation) state.cache = IndexCache{list, *stamp, generation};
    return list;
}

Status write_fight_index(const FightHistory& h, const std::vector<FightSummary>& fights) {
    const std::string text = common::json::to_text(fights);
    if (auto written = write_text(h, h.index_path(), text); !written) {
        return fail("Index write error: " + written.error());
    }
    return {};
}

Result<FightRecord> read_fight_record(const FightHistory& h, std::string_view id) {
    if (!is_valid_fight_id(id)) return fail(std::string(kInvalidFightId));
    auto text = read_text(record_path(h, id));
    if (!text) return fail("Read error: " + text.error());
    auto record = parse_fight_record(*text);
    if (!record) return fail("Parse error: " + record.error());
    return record;
}

void update_upload_status(const FightHistory& h, std::string_view id, std::string_view status) {
    if (!is_valid_fight_id(id)) {
        LOG_WARN(kFightHistoryLog, "Upload status not stored: invalid fight id");
        return;
    }
    bool changed = false;
    {
        auto lock = lock_for_write(h);
        if (!lock) {
            LOG_WARN(kFightHistoryLog, "Upload status of {} not stored: {}", id, lock.error());
            return;
        }
        // A record that cannot be read (deleted, say) still gets its index entry.
        if (auto record = read_fight_record(h, id); !record) {
            LOG_WARN(kFightHistoryLog, "Upload status of {} not stored in its record: {}", id, record.error());
        } else {
            changed = record->upload_status != status;
            record->upload_status = std::string(status);
            if (auto written = write_text(h, record_path(h, id), common::json::to_text(*record, common::json::kPretty));
                !written) {
                LOG_WARN(kFightHistoryLog, "Upload status of {} not stored: Write error: {}", id, written.error());
                return;
            }
        }
        auto list = index_for_write(h);
        for (auto& entry : list) {
            if (entry.id == id) {
                changed = changed || entry.upload_status != status;
                entry.upload_status = std::string(status);
                break;
            }
        }
        write_index_logged(h, list);
    }
    if (changed) tell_change(h, "upload", id);
}

void sort_fights_newest_first(std::vector<FightSummary>& fights) {
    std::stable_sort(fights.begin(), fights.end(),
                     [](const FightSummary& a, const FightSummary& b) { return a.start_time_ms > b.start_time_ms; });
}

Status write_fight_replay(const FightHistory& h, std::string_view id, const replay::ReplayData& data) {
    if (!is_valid_fight_id(id)) return fail(std::string(kInvalidFightId));
    const std::string text = common::json::to_text(data);
    if (text.size() > kMaxReplayTextBytes) return fail("Replay serialize: replay exceeds size limit");
    const int bound = LZ4_compressBound(static_cast<int>(text.size()));
    std::string header;
    append_u32_le(header, static_cast<uint32_t>(text.size()));
    // Left uncleared: the block takes a fraction of the bound, and clearing
    // it all touched every page of a buffer as large as the text.
    const std::unique_ptr<char[]> file(new char[4 + static_cast<size_t>(bound)]);
    std::copy(header.begin(), header.end(), file.get());
    const int n = LZ4_compress_default(text.data(), file.get() + 4, static_cast<int>(text.size()), bound);
    if (n <= 0 && !text.empty()) return fail("Replay serialize: compression failed");
    const std::string_view bytes(file.get(), 4 + static_cast<size_t>(std::max(n, 0)));
    if (auto written = common::replace_file_atomically(replay_path(h, id), bytes); !written) {
        return fail("Replay write: " + written.error());
    }
    return {};
}

Result<replay::ReplayData> read_fight_replay(const FightHistory& h, std::string_view id) {
    if (!is_valid_fight_id(id)) return fail(std::string(kInvalidFightId));
    auto record = read_fight_record(h, id);
    if (!record) return fail(record.error());
    if (!record->replay) return fail("No replay was captured for this fight");
    if (record->replay->file != std::string(id) + std::string(kReplaySuffix)) return fail("Invalid replay reference");
    // The container holds at most the bound's worth of compressed bytes.
    auto bytes = common::read_file_bounded(replay_path(h, id), size_t{kMaxReplayTextBytes} + 4);
    if (!bytes) {
        if (bytes.error().kind == common::FileReadError::Kind::TooLarge) return fail("Replay exceeds size limit");
        return fail(bytes.error().text);
    }
    if (bytes->size() < 4) return fail("Invalid replay header");
    const auto* p = reinterpret_cast<const uint8_t*>(bytes->data());
    const uint32_t declared = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    if (declared > kMaxReplayTextBytes) return fail("Replay exceeds size limit");
    const size_t compressed = bytes->size() - 4;
    // Never more than the block can expand to, whatever the header claims.
    const size_t capacity = std::min<size_t>(declared, compressed * 255 + 64);
    std::string text(capacity, '\0');
    const int n = LZ4_decompress_safe(bytes->data() + 4, text.data(), static_cast<int>(compressed),
                                      static_cast<int>(capacity));
    if (n < 0) return fail("LZ4 decompression failed: malformed block");
    text.resize(static_cast<size_t>(n));
    auto data = common::json::from_text<replay::ReplayData>(text);
    if (!data) return fail(data.error());
    return data;
}

namespace {

std::optional<ReplayNote> replay_file_note(const FightHistory& h, std::string_view id) {
    struct stat st {};
    if (::stat(replay_path(h, id).c_str(), &st) != 0) return std::nullopt;
    ReplayNote note;
    note.id = std::string(id);
    note.device = st.st_dev;
    note.inode = st.st_ino;
    note.size = st.st_size;
    note.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return note;
}

// Whether the replay file on disk is the one written last here and holds no
// event after `end_ms`: a save up to `end_ms` would carry none of it over.
// A fight saved again as it goes on reads its replay back only so.
bool replay_holds_nothing_after(const FightHistory& h, std::string_view id, int64_t end_ms) {
    const std::optional<ReplayNote>& last = h.state().last_replay;
    if (!last || last->id != id || last->latest_event_ms > end_ms) return false;
    const auto now = replay_file_note(h, id);
    return now && now->device == last->device && now->inode == last->inode && now->size == last->size &&
           now->modified_ns == last->modified_ns;
}

void note_replay_written(const FightHistory& h, std::string_view id, const replay::ReplayData& data) {
    std::optional<ReplayNote> note = replay_file_note(h, id);
    if (note) {
        note->latest_event_ms = std::numeric_limits<int64_t>::min();
        for (const auto& event : data.events) {
            note->latest_event_ms = std::max(note->latest_event_ms, replay::event_time_ms(event));
        }
    }
    h.state().last_replay = std::move(note);
}

}  // namespace

namespace {

// The save under the folder's write lock, which the caller holds.
Status save_locked(const FightHistory& h, FightRecord copy) {
    std::optional<FightRecord> earlier;
    if (auto read = read_fight_record(h, copy.id)) {
        earlier = std::move(*read);
    } else {
        std::error_code ec;
        if (fs::exists(record_path(h, copy.id), ec)) {
            LOG_WARN(kFightHistoryLog, "Earlier record of {} not used: {}", copy.id, read.error());
        }
    }
    if (earlier && !copy.map_visit) copy.map_visit = earlier->map_visit;
    if (earlier && copy.spiritstone_events && earlier->spiritstone_events) {
        auto& events = *copy.spiritstone_events;
        for (const auto& old : *earlier->spiritstone_events) {
            if (std::find(events.begin(), events.end(), old) == events.end()) events.push_back(old);
        }
    }
    if (copy.captured_replay) {
        replay::ReplayData& data = *copy.captured_replay;
        if (earlier && earlier->replay && !replay_holds_nothing_after(h, copy.id, data.end_ms)) {
            if (auto old = read_fight_replay(h, copy.id)) {
                for (auto& event : old->events) {
                    if (replay::event_time_ms(event) <= data.end_ms) continue;
                    if (std::find(data.events.begin(), data.events.end(), event) != data.events.end()) continue;
                    data.events.push_back(std::move(event));
                }
            }
        }
        if (auto written = write_fight_replay(h, copy.id, data); !written) {
            h.state().last_replay.reset();
            return written;
        }
        note_replay_written(h, copy.id, data);
        copy.replay = ReplayInfo{data.version, copy.id + std::string(kReplaySuffix), data.complete,
                                 data.frames.size(), data.events.size()};
    } else if (!copy.replay && earlier && earlier->replay) {
        copy.replay = earlier->replay;
    }
    if (auto written = write_text(h, record_path(h, copy.id), common::json::to_text(copy, common::json::kPretty)); !written) {
        return fail("Write error: " + written.error());
    }
    auto list = index_for_write(h);
    std::erase_if(list, [&](const FightSummary& s) { return s.id == copy.id; });
    list.push_back(summarize_fight_record(copy));
    sort_fights_newest_first(list);
    write_index_logged(h, list);
    LOG_INFO(kFightHistoryLog, "Fight saved: {}", copy.id);
    return {};
}

// The same fight as saved: every field alike but where its replay is and
// whether it was sent, which an export and an import do not carry over.
bool same_saved_fight(const FightHistory& h, std::string_view id, const FightRecord& imported) {
    auto saved = read_fight_record(h, id);
    if (!saved) return false;
    FightRecord a = clone_fight_record(imported);
    for (FightRecord* record : {&a, &*saved}) {
        record->replay.reset();
        record->captured_replay.reset();
        record->upload_status.clear();
        record->id = imported.id;
    }
    return common::json::to_text(a) == common::json::to_text(*saved);
}

bool id_taken(const FightHistory& h, std::string_view id) {
    struct stat st {};
    if (::lstat(record_path(h, id).c_str(), &st) == 0 || ::lstat(replay_path(h, id).c_str(), &st) == 0) return true;
    const auto list = list_fights(h);
    return std::any_of(list.begin(), list.end(), [&](const FightSummary& s) { return s.id == id; });
}

}  // namespace

Status save_fight_record(const FightHistory& h, const FightRecord& record) {
    FightRecord copy = clone_fight_record(record);
    if (!is_valid_fight_id(copy.id)) return fail(std::string(kInvalidFightId));
    const std::string id = copy.id;
    {
        auto lock = lock_for_write(h);
        if (!lock) return fail(lock.error());
        if (auto saved = save_locked(h, std::move(copy)); !saved) return saved;
    }
    tell_change(h, "save", id);
    return {};
}

Result<ImportedFight> import_fight_record(const FightHistory& h, const FightRecord& record) {
    FightRecord copy = clone_fight_record(record);
    if (!is_valid_fight_id(copy.id)) return fail(std::string(kInvalidFightId));
    std::string id;
    // A reference names a replay file of the exporting computer, not one here.
    if (!copy.captured_replay) copy.replay.reset();
    // Never sent by the start-up retry as this user's own fight.
    copy.upload_status = "off";
    {
        // The free id is chosen and taken under one hold of the lock.
        auto lock = lock_for_write(h);
        if (!lock) return fail(lock.error());
        if (id_taken(h, copy.id)) {
            // The same file imported again, or exported from here: that
            // fight is saved already. Another player's export of the same
            // fight carries the same id and is a fight of its own.
            if (same_saved_fight(h, copy.id, copy)) return ImportedFight{copy.id, true};
            std::string free;
            for (int n = 2; free.empty(); ++n) {
                const std::string suffix = "_" + std::to_string(n);
                std::string candidate = copy.id.substr(0, 160 - suffix.size()) + suffix;
                if (!id_taken(h, candidate)) {
                    free = std::move(candidate);
                } else if (same_saved_fight(h, candidate, copy)) {
                    return ImportedFight{candidate, true};
                }
            }
            copy.id = std::move(free);
        }
        id = copy.id;
        if (auto saved = save_locked(h, std::move(copy)); !saved) return fail(saved.error());
    }
    tell_change(h, "save", id);
    return ImportedFight{id, false};
}

Status delete_fight(const FightHistory& h, std::string_view id) {
    if (!is_valid_fight_id(id)) return fail(std::string(kInvalidFightId));
    {
        auto lock = lock_for_write(h);
        if (!lock) return fail(lock.error());
        if (::unlink(record_path(h, id).c_str()) != 0) return fail("Delete error: " + common::error_text(errno));
        ::unlink(replay_path(h, id).c_str());
        h.state().last_replay.reset();
        invalidate(h.state());
        auto list = index_for_write(h);
        std::erase_if(list, [&](const FightSummary& s) { return s.id == id; });
        write_index_logged(h, list);
        LOG_INFO(kFightHistoryLog, "Fight deleted: {}", id);
    }
    tell_change(h, "delete", id);
    return {};
}

namespace {

Result<uint64_t> delete_all_locked(const FightHistory& h) {
    std::error_code ec;
    fs::directory_iterator it(h.folder(), ec);
    if (ec) return fail("Read dir error: " + ec.message());
    h.state().last_replay.reset();
    std::vector<fs::path> records;
    for (const auto& entry : it) {
        const fs::path& path = entry.path();
        if (path.extension() == ".json" && path.filename() != kIndexName) records.push_back(path);
    }
    uint64_t removed = 0;
    for (const auto& path : records) {
        if (::unlink(path.c_str()) != 0) {
            LOG_WARN(kFightHistoryLog, "Could not delete {}: {}", path.filename().string(), common::error_text(errno));
            continue;
        }
        ++removed;
        fs::path replay = path;
        replay.replace_extension(kReplaySuffix);
        ::unlink(replay.c_str());
    }
    write_index_logged(h, {});
    LOG_INFO(kFightHistoryLog, "All fights deleted: {}", removed);
    return removed;
}

}  // namespace

Result<uint64_t> delete_all_fights(const FightHistory& h) {
    Result<uint64_t> removed = fail(std::string());
    {
        auto lock = lock_for_write(h);
        if (!lock) return fail(lock.error());
        removed = delete_all_locked(h);
    }
    if (removed) tell_change(h, "deleteAll", "");
    return removed;
}

std::shared_ptr<void> watch_history_changes(const FightHistory& h, HistoryChangeHook hook) {
    // A store opened on no folder has nothing to watch.
    if (h.folder().empty()) return nullptr;
    auto held = std::make_shared<HistoryChangeHook>(std::move(hook));
    {
        std::lock_guard lock(h.state().hook_mutex);
        h.state().hook = held;
    }
    // Dropped: the folder's hook goes with it, unless another replaced it.
    std::weak_ptr<FolderState> folder = h.state().weak_from_this();
    return std::shared_ptr<void>(nullptr, [folder, held](void*) {
        if (auto state = folder.lock()) {
            std::lock_guard lock(state->hook_mutex);
            if (state->hook == held) state->hook.reset();
        }
    });
}

}  // namespace history
