#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/file_io.h"
#include "common/folder_lock.h"
#include "common/json.h"
#include "common/thread_name.h"
#include "common/text.h"
#include "logging/logger.h"

namespace config {
namespace {

constexpr const char* kSettingsLog = "config::settings";
constexpr const char* kEarlierMeterFolder = "Belvard";
constexpr const char* kEarlierMeterFile = "settings.properties";
constexpr const char* kEarlierMeterName = "Belvard";
constexpr const char* kRepairedHotkeyFrom = "Ctrl+Shift+C";
constexpr const char* kRepairedHotkeyTo = "Ctrl+Z";

using Map = std::unordered_map<std::string, std::string>;
using common::json::Json;

std::string errno_text(int error) { return std::strerror(error); }

// ---- files ----------------------------------------------------------------

enum class ReadOutcome { Ok, Absent, Failed };

// Reads a whole file; more than `max_bytes` counts as a failed read.
ReadOutcome read_file(const std::filesystem::path& path, std::size_t max_bytes, std::string& out,
                      std::string& error) {
    // Non-blocking so that a FIFO in the file's place cannot stall start-up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno_text(errno);
        return errno == ENOENT ? ReadOutcome::Absent : ReadOutcome::Failed;
    }
    out.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_text(errno);
            ::close(fd);
            return ReadOutcome::Failed;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            error = "larger than " + std::to_string(max_bytes) + " bytes";
            ::close(fd);
            return ReadOutcome::Failed;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadOutcome::Ok;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Creates the missing ancestors of `folder` and the folder itself, each 0700.
void create_folders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    for (auto p = folder; !p.empty() && !path_exists(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
}

// The file always holds one complete text: a temporary file (0600) in the
// target's folder, renamed over it.
Status replace_file(const std::filesystem::path& path, std::string_view text) {
    if (auto written = common::replace_file_atomically(path, text); !written) {
        return fail("Could not save settings to " + path.string() + ": " + written.error());
    }
    return {};
}

// The data folder locked against the saves of other processes (another
// meterctl, or meterctl beside the running program) and of this process's
// other threads, counted while held. Within `bound` (cut short by `stop`),
// or, with no bound, at once, waiting only while a thread of this process
// writes.
class HeldFolderLock {
public:
    static std::optional<HeldFolderLock> acquire(const std::filesystem::path& folder, std::atomic<int>& holders,
                                                 std::optional<std::chrono::milliseconds> bound,
                                                 const common::LockStop* stop = nullptr) {
        if (bound) {
            if (auto lock = common::FolderLock::acquire(folder, {*bound, stop})) {
                return HeldFolderLock(std::move(*lock), holders);
            }
            return std::nullopt;
        }
        for (;;) {
            if (auto lock = common::FolderLock::try_acquire(folder)) return HeldFolderLock(std::move(*lock), holders);
            if (holders.load() == 0) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    HeldFolderLock(HeldFolderLock&& other) noexcept : lock_(std::move(other.lock_)), holders_(other.holders_) {
        other.holders_ = nullptr;
    }
    HeldFolderLock(const HeldFolderLock&) = delete;
    HeldFolderLock& operator=(const HeldFolderLock&) = delete;
    HeldFolderLock& operator=(HeldFolderLock&&) = delete;
    ~HeldFolderLock() {
        if (holders_) --*holders_;
    }

private:
    HeldFolderLock(common::FolderLock lock, std::atomic<int>& holders) : lock_(std::move(lock)), holders_(&holders) {
        ++holders;
    }
    common::FolderLock lock_;
    std::atomic<int>* holders_;
};

std::string not_saved_yet(const std::filesystem::path& folder) {
    return std::string(kSettingsNotSavedYet) + ": another process holds the lock on " + folder.string();
}

std::string joined(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

// ---- formats --------------------------------------------------------------

std::string serialize(const Map& map) {
    Json object = Json::object();
    for (const auto& [key, value] : map) object[key] = value;
    // Bytes that are not UTF-8 become U+FFFD so one bad value cannot stop
    // every later save.
    return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

// A JSON object whose members are all strings; a later duplicate member
// replaces the earlier one.
Result<Map> parse_settings(std::string_view text) {
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return fail("not valid JSON");
    if (!parsed.is_object()) return fail("not a JSON object");
    Map map;
    map.reserve(parsed.size());
    for (auto& [key, value] : parsed.items()) {
        if (!value.is_string()) return fail("the value of \"" + key + "\" is not a string");
        map.insert_or_assign(key, value.get<std::string>());
    }
    return map;
}

// The earlier meter's key=value lines.
Map parse_earlier_settings(std::string_view text) {
    Map map;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;

        line = common::trim_unicode_space(line);
        if (line.empty() || line.front() == '#' || line.front() == '!') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        map.insert_or_assign(std::string(common::trim_unicode_space(line.substr(0, equals))),
                             std::string(common::trim_unicode_space(line.substr(equals + 1))));
    }
    return map;
}

// The earlier meter's settings from "APPDATA"; empty when there are none.
Map read_earlier_settings() {
    const char* appdata = std::getenv("APPDATA");
    // An empty value would name a file relative to the working folder.
    if (appdata == nullptr || *appdata == '\0' || !common::valid_utf8(appdata)) return {};
    const auto file = std::filesystem::path(appdata) / kEarlierMeterFolder / kEarlierMeterFile;
    std::string text;
    std::string error;
    if (read_file(file, common::json::kDefaultMaxInputBytes, text, error) != ReadOutcome::Ok) return {};
    if (!common::valid_utf8(text)) return {};
    return parse_earlier_settings(text);
}

// Moves a settings file that could not be loaded out of the way so that no
// later save replaces it.
void keep_aside(const std::filesystem::path& path, const std::string& reason) {
    if (auto kept = common::keep_aside(path)) {
        LOG_WARN(kSettingsLog, "Settings file {} could not be loaded ({}); kept as {}", path.string(), reason,
                 kept->string());
    } else {
        LOG_ERROR(kSettingsLog, "Settings file {} could not be loaded ({}) nor kept aside: {}", path.string(), reason,
                  kept.error());
    }
}

Map load_map(const std::filesystem::path& path) {
    std::string text;
    std::string error;
    switch (read_file(path, kMaxSettingsFileBytes, text, error)) {
        case ReadOutcome::Absent:
            return {};
        case ReadOutcome::Failed:
            if (path_exists(path)) keep_aside(path, error);
            return {};
        case ReadOutcome::Ok:
            break;
    }
    auto parsed = parse_settings(text);
    if (!parsed) {
        keep_aside(path, parsed.error());
        return {};
    }
    return std::move(*parsed);
}

}  // namespace

Settings::Settings(std::filesystem::path path)
    : path_(std::move(path)), exit_stop_(std::make_unique<common::LockStop>()) {}

Settings::~Settings() {
    set_written_listener({});
    stop_saver();
    // Changes kept after the last save at exit (or by a store dropped
    // without one): tried once more, without waiting for another process.
    // Only what loading repaired (made again by the next load) goes unsaid.
    if (!unsaved_keys().empty()) (void)save_left(std::nullopt, revision() > 0);
}

Status Settings::save_left(std::optional<std::chrono::milliseconds> bound, bool say) {
    const std::vector<std::string> before = unsaved_keys();
    const std::filesystem::path folder = path_.parent_path();
    Status saved = fail("another process holds the lock on " + folder.string());
    std::vector<std::string> written;
    if (auto folder_lock = HeldFolderLock::acquire(folder, lock_holders_, bound)) {
        std::lock_guard save_lock(save_mutex_);
        saved = update_locked({}, written);
    }
    tell_written(written);
    std::vector<std::string> lost = unsaved_keys();
    if (!saved) lost.insert(lost.end(), before.begin(), before.end());
    std::sort(lost.begin(), lost.end());
    lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
    if (lost.empty()) {
        LOG_INFO(kSettingsLog, "Settings kept while {} was locked are written", folder.string());
        return {};
    }
    std::string error = "Settings changes not written (" +
                        (saved ? "another process holds the lock on " + folder.string() : saved.error()) +
                        "): " + joined(lost);
    if (say) LOG_ERROR(kSettingsLog, "{}", error);
    return fail(std::move(error));
}

void Settings::stop_saver() {
    {
        std::lock_guard lock(unsaved_mutex_);
        stopping_ = true;
    }
    unsaved_changed_.notify_all();
    if (saver_.joinable()) saver_.join();
}

void Settings::set_written_listener(std::function<void(const std::vector<std::string>&)> listener) {
    std::lock_guard lock(listener_mutex_);
    written_listener_ = std::move(listener);
}

void Settings::tell_written(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    std::lock_guard lock(listener_mutex_);
    if (written_listener_) written_listener_(keys);
}

std::vector<std::string> Settings::unsaved_keys() const {
    std::vector<std::string> keys;
    std::lock_guard lock(unsaved_mutex_);
    for (const Edit& edit : unsaved_) {
        if (std::find(keys.begin(), keys.end(), edit.key) == keys.end()) keys.push_back(edit.key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

Status Settings::save_at_exit(std::chrono::milliseconds bound) {
    exit_stop_->stop();
    stop_saver();
    if (unsaved_keys().empty()) return {};
    // Only what loading repaired is kept: no change of this run goes lost.
    if (revision() == 0) {
        (void)save_left(bound, false);
        return {};
    }
    return save_left(bound, true);
}

void Settings::set_event_loop_thread(std::thread::id id) { event_loop_thread_ = id; }

std::shared_ptr<Settings> Settings::load_settings(const std::filesystem::path& data_folder) {
    auto settings = std::make_shared<Settings>(data_folder / kSettingsFileName);
    // Temporary files of saves killed before their rename (settings and the
    // caches share this folder).
    if (const auto removed = common::remove_stale_temp_files(data_folder); removed > 0) {
        LOG_INFO(kSettingsLog, "Removed {} leftover temporary file(s) in {}", removed, data_folder.string());
    }
    settings->map_ = load_map(settings->path_);
    settings->disk_ = common::file_stamp(settings->path_);

    if (settings->map_.empty()) {
        Map earlier = read_earlier_settings();
        if (!earlier.empty()) {
            settings->map_ = std::move(earlier);
            LOG_INFO(kSettingsLog, "Migrated {} settings from {}", settings->map_.size(), kEarlierMeterName);
        }
    }

    const auto repair = [](Map& map) {
        auto hotkey = map.find(kCopyDpsHotkeyKey);
        if (hotkey == map.end() || hotkey->second == kRepairedHotkeyFrom) {
            map.insert_or_assign(kCopyDpsHotkeyKey, kRepairedHotkeyTo);
            return true;
        }
        return false;
    };
    Map loaded = settings->map_;
    if (repair(loaded) || !path_exists(settings->path_)) {
        // Through the merging save, in case another process saved meanwhile,
        // without waiting for one that holds the lock (the worker saves it
        // then). Nobody can be told of a failure here; the save logs it.
        (void)settings->update_within([&](Map& map) { repair(map); }, std::chrono::milliseconds(0));
        std::lock_guard lock(settings->change_mutex_);
        settings->revision_ = 0;  // loading is not a change
    }
    return settings;
}

std::optional<std::string> Settings::get_setting(std::string_view key) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

bool Settings::flag(std::string_view key) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(std::string(key));
    return it != map_.end() && it->second == "true";
}

Status Settings::set_setting(std::string key, std::string value, LockWait wait) {
    return update([&](Map& map) { map.insert_or_assign(std::move(key), std::move(value)); }, wait);
}

std::map<std::string, std::string> Settings::all_settings() const {
    std::shared_lock lock(mutex_);
    return {map_.begin(), map_.end()};
}

Status Settings::clear_all() {
    return update([](Map& map) { map.clear(); });
}

Status Settings::update(const std::function<void(Map&)>& change, LockWait wait) {
    const bool may_wait = wait == LockWait::Bounded && !exit_stop_->stopped() &&
                          std::this_thread::get_id() != event_loop_thread_.load();
    return update_within(change, may_wait ? std::optional(kSettingsLockWait) : std::nullopt);
}

Status Settings::update_within(const Change& change, std::optional<std::chrono::milliseconds> bound) {
    const std::filesystem::path folder = path_.parent_path();
    create_folders(folder);
    auto folder_lock = HeldFolderLock::acquire(folder, lock_holders_, bound, exit_stop_.get());
    if (folder_lock) {
        std::vector<std::string> written;
        Status saved;
        {
            std::lock_guard save_lock(save_mutex_);
            saved = update_locked(change, written);
        }
        folder_lock.reset();
        tell_written(written);
        return saved;
    }
    // Made in memory now and saved from the worker, in order with the
    // changes before and after it.
    {
        std::lock_guard unsaved_lock(unsaved_mutex_);
        std::unique_lock lock(mutex_);
        Map changed = map_;
        change(changed);
        std::string text = serialize(changed);
        if (text.size() > kMaxSettingsFileBytes) {
            return fail(std::string(kSettingsTooLarge) + ": the file would take " + std::to_string(text.size()) +
                        " bytes, over the " + std::to_string(kMaxSettingsFileBytes) + " a start can load");
        }
        for (const auto& [key, value] : changed) {
            const auto was = map_.find(key);
            if (was == map_.end() || was->second != value) unsaved_.push_back({key, value});
        }
        for (const auto& [key, value] : map_) {
            if (!changed.contains(key)) unsaved_.push_back({key, std::nullopt});
        }
        map_ = std::move(changed);
        if (!saver_.joinable() && !stopping_) saver_ = std::thread([this] { save_unsaved(); });
    }
    unsaved_changed_.notify_all();
    {
        std::lock_guard lock(change_mutex_);
        ++revision_;
    }
    changed_.notify_all();
    const std::string error = not_saved_yet(folder);
    LOG_WARN(kSettingsLog, "{}", error);
    return fail(error);
}

Status Settings::update_locked(const Change& change, std::vector<std::string>& written) {
    Map changed;
    {
        std::shared_lock lock(mutex_);
        changed = map_;
    }
    // The changes kept in memory while the folder was locked: already in the
    // map, but written over by what another process saved meanwhile.
    std::vector<Edit> unsaved;
    {
        std::lock_guard lock(unsaved_mutex_);
        unsaved = unsaved_;
    }
    const auto apply = [](Map& map, const Edit& edit) {
        if (edit.value) {
            map.insert_or_assign(edit.key, *edit.value);
        } else {
            map.erase(edit.key);
        }
    };
    // Saved by another process since this one last read or wrote the file:
    // the change applies to what it saved.
    const auto now = common::file_stamp(path_);
    // After a failed save the map holds a change the file lacks: the next
    // save writes it.
    if (now && now != disk_ && !last_save_failed_) {
        std::string text;
        std::string error;
        if (read_file(path_, kMaxSettingsFileBytes, text, error) == ReadOutcome::Ok) {
            if (auto parsed = parse_settings(text)) {
                changed = std::move(*parsed);
                for (const Edit& edit : unsaved) apply(changed, edit);
            }
        }
    }
    // Tried on a copy: a change the next start could not load is not made
    // at all (that start would keep the file aside and begin from the
    // defaults).
    if (change) change(changed);
    std::string text = serialize(changed);
    if (text.size() > kMaxSettingsFileBytes) {
        if (!change) {
            // The worker's own save: those changes stay in memory only.
            std::lock_guard lock(unsaved_mutex_);
            unsaved_.erase(unsaved_.begin(), unsaved_.begin() + static_cast<std::ptrdiff_t>(unsaved.size()));
        }
        return fail(std::string(kSettingsTooLarge) + ": the file would take " + std::to_string(text.size()) +
                    " bytes, over the " + std::to_string(kMaxSettingsFileBytes) + " a start can load");
    }
    {
        std::lock_guard unsaved_lock(unsaved_mutex_);
        std::unique_lock lock(mutex_);
        map_ = std::move(changed);
        // Kept in memory while this save read the file: still unsaved.
        for (std::size_t i = unsaved.size(); i < unsaved_.size(); ++i) apply(map_, unsaved_[i]);
    }
    {
        std::lock_guard lock(change_mutex_);
        ++revision_;
    }
    changed_.notify_all();
    Status saved = write_locked(text);
    // Written, or in the map that the next save writes after a failed one.
    std::lock_guard lock(unsaved_mutex_);
    unsaved_.erase(unsaved_.begin(), unsaved_.begin() + static_cast<std::ptrdiff_t>(unsaved.size()));
    if (saved) {
        // Kept again since this save read them: still not written.
        for (const Edit& edit : unsaved) {
            const auto again = [&](const Edit& later) { return later.key == edit.key; };
            if (std::find(written.begin(), written.end(), edit.key) == written.end() &&
                std::none_of(unsaved_.begin(), unsaved_.end(), again)) {
                written.push_back(edit.key);
            }
        }
    }
    return saved;
}

// The worker of the changes kept unsaved: waits for the lock in short
// steps (so that the end of the program is not held up) until it has it.
void Settings::save_unsaved() {
    common::set_thread_name("settings-save");
    const std::filesystem::path folder = path_.parent_path();
    std::unique_lock lock(unsaved_mutex_);
    while (!stopping_) {
        if (unsaved_.empty()) {
            unsaved_changed_.wait(lock, [&] { return stopping_ || !unsaved_.empty(); });
            continue;
        }
        lock.unlock();
        if (auto folder_lock =
                HeldFolderLock::acquire(folder, lock_holders_, std::chrono::milliseconds(200), exit_stop_.get())) {
            std::vector<std::string> written;
            Status saved;
            {
                std::lock_guard save_lock(save_mutex_);
                saved = update_locked({}, written);
            }
            folder_lock.reset();
            if (saved) LOG_INFO(kSettingsLog, "Settings saved once the lock on {} was free", folder.string());
            tell_written(written);
        }
        lock.lock();
    }
}

uint64_t Settings::revision() const {
    std::lock_guard lock(change_mutex_);
    return revision_;
}

uint64_t Settings::wait_for_change(uint64_t seen, std::chrono::milliseconds bound) const {
    std::unique_lock lock(change_mutex_);
    changed_.wait_for(lock, bound, [&] { return revision_ != seen; });
    return revision_;
}

Status Settings::save_settings() const {
    const std::filesystem::path folder = path_.parent_path();
    create_folders(folder);
    const bool may_wait = !exit_stop_->stopped() && std::this_thread::get_id() != event_loop_thread_.load();
    auto folder_lock = HeldFolderLock::acquire(
        folder, lock_holders_, may_wait ? std::optional(kSettingsLockWait) : std::nullopt, exit_stop_.get());
    if (!folder_lock) return fail(not_saved_yet(folder));
    std::lock_guard save_lock(save_mutex_);
    std::string text;
    {
        std::shared_lock lock(mutex_);
        text = serialize(map_);
    }
    return write_locked(text);
}

Status Settings::write_locked(const std::string& text) const {
    auto written = replace_file(path_, text);
    if (!written && !last_save_failed_) {
        // Once per run of failures: callers may save every few seconds.
        LOG_WARN(kSettingsLog, "{}", written.error());
    }
    last_save_failed_ = !written;
    if (written) disk_ = common::file_stamp(path_);
    return written;
}

const std::filesystem::path& Settings::path() const { return path_; }

}  // namespace config
