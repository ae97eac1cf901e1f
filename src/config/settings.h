#pragma once
// The user's settings: a flat map of string keys to string values, kept in
// "settings.json" in the data folder and written after every change.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/file_io.h"
#include "common/result.h"

namespace common {
class LockStop;
}

namespace config {

inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kCopyDpsHotkeyKey = "vavUzuve.copyDpsHotkey";
// Base address (scheme and host) of the web service; empty means none is
// configured and nothing is requested from it.
inline constexpr const char* kServiceBaseUrlKey = "vavUzuve.serviceBaseUrl";
inline constexpr const char* kDefaultServiceBaseUrl = "";
// The bearer token of the uploads to the web service (fights, shared
// field-boss timers); empty: nothing is uploaded that needs it. Never logged.
inline constexpr const char* kUploadTokenKey = "vavUzuve.uploadToken";
inline constexpr const char* kDefaultUploadToken = "";

// The largest settings file a start loads; a change that would make the
// file larger is refused with an error that begins with kSettingsTooLarge.
inline constexpr std::size_t kMaxSettingsFileBytes = 16u * 1024u * 1024u;
inline constexpr std::string_view kSettingsTooLarge = "Setting not changed";
// A save waits this long at most for another process's save (meterctl beside
// the program, a hung network folder) before it fails with an error that
// begins with kSettingsNotSavedYet; the change is kept and saved again from
// a worker until the lock is free. On the event-loop thread it never waits.
inline constexpr std::chrono::milliseconds kSettingsLockWait{5000};
inline constexpr std::string_view kSettingsNotSavedYet = "Settings not saved yet";
// The last save when the program ends waits this long at most for another
// process's lock.
inline constexpr std::chrono::milliseconds kSettingsExitWait{1000};

// Whether a change may wait for another process's save.
enum class LockWait {
    Bounded,  // up to kSettingsLockWait, except on the event-loop thread
    Never,    // a periodic task's store: kept for the worker at once
};

class Settings {
public:
    // Never fails: a missing, unreadable or malformed file gives an empty map
    // (a bad file is kept aside), then the earlier meter's settings are taken
    // over when the map is empty, then the copy hotkey is repaired.
    static std::shared_ptr<Settings> load_settings(const std::filesystem::path& data_folder);

    std::optional<std::string> get_setting(std::string_view key) const;
    // On only when the value is exactly "true".
    bool flag(std::string_view key) const;
    // Inserts or replaces, then saves (also when the value did not change).
    // Refused, with nothing changed, past kMaxSettingsFileBytes.
    Status set_setting(std::string key, std::string value, LockWait wait = LockWait::Bounded);
    std::map<std::string, std::string> all_settings() const;
    Status clear_all();
    // Several entries at once, then one save; refused as a whole, with
    // nothing changed, past kMaxSettingsFileBytes. Under a lock on the data
    // folder, what another process saved since is read first and `change`
    // applies to it, so no change answered as saved is written over. A lock
    // not had within kSettingsLockWait (at once on the event-loop thread)
    // keeps the change in memory, saves it from a worker as soon as it can
    // and answers an error that begins with kSettingsNotSavedYet.
    Status update(const std::function<void(std::unordered_map<std::string, std::string>&)>& change,
                  LockWait wait = LockWait::Bounded);
    // The end of the program: from here on no save waits for another
    // process (a wait under way ends at once, its change kept), the worker
    // stops, and the changes kept unsaved get one last save that waits at
    // most `bound` for the lock. When they cannot be written, an error
    // naming their keys, logged as well.
    Status save_at_exit(std::chrono::milliseconds bound = kSettingsExitWait);
    // The keys of the changes kept in memory and not yet written.
    std::vector<std::string> unsaved_keys() const;
    // Told the keys of kept changes once a save has written them (on the
    // saving thread, with no lock of the store held). An empty listener
    // stops it: once this returns it is not called again.
    void set_written_listener(std::function<void(const std::vector<std::string>&)> listener);
    // Writes the whole map; one save at a time, replacing the file atomically.
    Status save_settings() const;
    // The thread that must never wait for another process's lock (the
    // window's main thread).
    void set_event_loop_thread(std::thread::id id);
    const std::filesystem::path& path() const;

    // Counts the changes made (set_setting, update, clear_all): a thread
    // that acts on settings waits for the next one instead of asking on a
    // timer.
    uint64_t revision() const;
    // Until the revision differs from `seen` or `bound` has passed; the
    // revision then.
    uint64_t wait_for_change(uint64_t seen, std::chrono::milliseconds bound) const;

    explicit Settings(std::filesystem::path path);
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

private:
    using Map = std::unordered_map<std::string, std::string>;
    using Change = std::function<void(Map&)>;

    std::filesystem::path path_;
    mutable std::shared_mutex mutex_;
    Map map_;
    // Taken under the folder lock, which every save holds first (separate
    // opens exclude threads as well as processes), and before `mutex_`:
    // saves never interleave and the last one to serialise is the last one
    // to write.
    mutable std::mutex save_mutex_;
    mutable bool last_save_failed_ = false;  // guarded by save_mutex_
    // The file as it was last read or written here; guarded by save_mutex_.
    mutable std::optional<common::FileStamp> disk_;
    // The file's write, under save_mutex_ and the folder lock.
    Status write_locked(const std::string& text) const;
    // update() waiting at most `bound` for the folder lock (none: only for
    // this process's own saves).
    Status update_within(const Change& change, std::optional<std::chrono::milliseconds> bound);
    // The rest of update() once the folder lock is held; an empty `change`
    // writes only the edits kept unsaved. `written`: the keys of the kept
    // edits this save wrote.
    Status update_locked(const Change& change, std::vector<std::string>& written);
    void tell_written(const std::vector<std::string>& keys);
    // One save of the kept changes, waiting at most `bound` for the lock
    // (none: only for this process's own saves); an error naming the keys
    // still not written, logged when `say`.
    Status save_left(std::optional<std::chrono::milliseconds> bound, bool say);
    // Stops the worker and lets it finish; no worker starts after it.
    void stop_saver();
    // What the changes made in memory while the folder was locked set
    // (a value) or removed (none), in order; taken before `mutex_`. Kept
    // as data: a change is called once, on the caller's thread.
    struct Edit {
        std::string key;
        std::optional<std::string> value;
    };
    mutable std::mutex unsaved_mutex_;
    std::vector<Edit> unsaved_;
    std::condition_variable unsaved_changed_;
    bool stopping_ = false;  // guarded by unsaved_mutex_
    std::thread saver_;      // started by the first change kept unsaved
    std::atomic<std::thread::id> event_loop_thread_{};
    // Stopped by save_at_exit: no wait for another process from then on.
    std::unique_ptr<common::LockStop> exit_stop_;
    std::mutex listener_mutex_;
    std::function<void(const std::vector<std::string>&)> written_listener_;  // guarded by listener_mutex_
    // Threads of this process holding the folder lock (only ever to write):
    // the event-loop thread waits for them, never for another process.
    mutable std::atomic<int> lock_holders_{0};
    void save_unsaved();
    // Taken alone, after the map's lock is let go.
    mutable std::mutex change_mutex_;
    mutable std::condition_variable changed_;
    uint64_t revision_ = 0;  // guarded by change_mutex_
};

}  // namespace config
