#include "app/export_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "app/command_util.h"
#include "common/file_io.h"
#include "common/file_read.h"
#include "common/unicode_text.h"
#include "history/commands.h"
#include "history/fight_history.h"
#include "history/fight_summary.h"
#include "logging/logger.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExportFilesLog = "movrix_dps_lib";
// The desktop writes a dozen lines there.
constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;

// $HOME, or the root where it is unset.
fs::path home_folder() {
    const char* home_env = std::getenv("HOME");
    return home_env && *home_env ? fs::path(home_env) : fs::path("/");
}

// The last value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: "$HOME/…" or
// an absolute path, in double quotes; none when absent or of another form.
std::optional<fs::path> user_dirs_download(const std::string& text, const fs::path& home) {
    std::optional<fs::path> found;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
        if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
        std::string_view value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        if (value.starts_with("$HOME/")) {
            found = home / value.substr(6);
        } else if (value == "$HOME") {
            found = home;
        } else if (value.starts_with('/')) {
            found = fs::path(value);
        }
    }
    return found;
}

// The longest name the file systems take, in bytes, less the room for the
// ".tmp-XXXXXX" of the file written first (longer than the " (100)" a
// taken name gets).
constexpr size_t kMaxFileNameBytes = 255 - 11;
// A boss's words in a fight's file name: the date and length stay after them.
constexpr size_t kMaxBossNameBytes = 160;

// What parts the words of a file name: path separators, white space and the
// characters other file systems refuse (a download folder may be on a FAT or
// NTFS drive); an ill-formed byte too.
bool parts_words(int32_t c) {
    if (c < 0 || common::is_white_space(c)) return true;
    constexpr std::string_view kRefused = "/\\<>:\"|?*";
    return c < 0x80 && kRefused.find(static_cast<char>(c)) != std::string_view::npos;
}

// At most `max_bytes` of well-formed UTF-8 text, cut between characters.
std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// No "_" left over at the end, nor a "." that would stand before the suffix's.
void trim_separators(std::string& name) {
    while (name.ends_with('_') || name.ends_with('.')) name.pop_back();
}

// Text as a file name keeps it: the letters of every script stay, controls
// and format characters (bidirectional overrides among them) go, each run
// of characters that part words becomes one "_"; no leading "." or "-" (a
// hidden file, an option), no "..", no "_" at the end.
std::string file_name_text(std::string_view text) {
    std::string name;
    const auto size = static_cast<int64_t>(text.size());
    for (int64_t at = 0; at < size;) {
        const int64_t from = at;
        const int32_t c = common::next_code_point(text, at);
        if (parts_words(c)) {
            if (!name.empty() && !name.ends_with('_')) name += '_';
        } else if (common::is_control_or_format(c) || (name.empty() && (c == '.' || c == '-'))) {
            continue;
        } else {
            name.append(text.substr(static_cast<size_t>(from), static_cast<size_t>(at - from)));
        }
    }
    for (size_t dots = name.find(".."); dots != std::string::npos; dots = name.find("..")) name.replace(dots, 2, "_");
    trim_separators(name);
    return name;
}

// "name (n).ext" for the nth try of "name.ext" (the extension from the first
// "." on, so "x.replay.json" gives "x (2).replay.json").
std::string numbered_name(std::string_view name, int n) {
    if (n <= 1) return std::string(name);
    const size_t dot = name.find('.');
    const std::string mark = " (" + std::to_string(n) + ")";
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + mark;
    return std::string(name.substr(0, dot)) + mark + std::string(name.substr(dot));
}

constexpr int kNameTries = 100;

// Writes to a chosen path, which the dialog asked about replacing: through a
// temporary file in its folder renamed over it, so a link there is replaced,
// never followed.
Result<fs::path> write_chosen_file(const fs::path& path, std::string_view text) {
    if (auto written = common::replace_file_atomically(path, text); !written) return fail(written.error());
    return path;
}

struct ExportRequest {
    std::string id;
    bool dialog = true;
};

ExportRequest request_of(const CommandCall& call) {
    ExportRequest r;
    r.id = call.args.get<std::string>("id");
    if (const auto* dialog = call.args.find("dialog"); dialog && dialog->is_boolean()) r.dialog = dialog->get<bool>();
    return r;
}

// The name a player finds the fight by: its boss, start and length as the
// history lists them; the id where the index has no such fight.
std::string fight_file_name(const history::FightHistory& history, std::string_view id, std::string_view suffix) {
    for (const auto& fight : history::list_fights(history)) {
        if (fight.id != id) continue;
        return export_file_name(fight_file_stem(fight.boss_name, fight.start_time_ms, fight.duration_ms), suffix);
    }
    return export_file_name(id, suffix);
}

// The save dialog opens in the download folder; where none is made yet,
// in the home folder, as the log says (a dialog told of a missing folder
// shows whatever it likes).
fs::path save_dialog_folder(const fs::path& downloads) {
    std::error_code ec;
    if (fs::is_directory(downloads, ec)) {
        LOG_INFO(kExportFilesLog, "[EXPORT] save dialog in the download folder {}", downloads.string());
        return downloads;
    }
    const fs::path home = home_folder();
    LOG_INFO(kExportFilesLog, "[EXPORT] save dialog in the home folder {}: no download folder {}", home.string(),
             downloads.string());
    return home;
}

Result<std::string> export_text(const CommandCall& call, std::string_view suffix,
                                Result<std::string> (*read)(const history::FightHistory&, std::string_view)) {
    auto history = call.app.state<history::FightHistory>();
    if (!history) return missing_state(call);
    const ExportRequest request = request_of(call);
    if (!history::is_valid_fight_id(request.id)) return fail(std::string(history::kInvalidFightId));
    const history::FightHistory store(*history);
    const std::string name = fight_file_name(store, request.id, suffix);
    const fs::path downloads = download_folder();
    // A refusal to write names the file it is about: the one chosen, else
    // the one the export would have made.
    auto not_exported = [&](const std::string& file, const std::string& why) -> Result<std::string> {
        LOG_WARN(kExportFilesLog, "[EXPORT] {} not written: {}", file, why);
        return fail("Not exported: " + file + ": " + why);
    };
    // A fight that cannot be read is named as the pickers name it.
    auto text = read(store, request.id);
    if (!text) {
        const auto label = fight_label(store, request.id);
        if (!label) {
            LOG_WARN(kExportFilesLog, "[EXPORT] {} not written: {}", request.id, text.error());
            return fail(std::string("Not exported: the fight is no longer saved"));
        }
        return not_exported(*label, text.error());
    }
    Result<fs::path> written = fail(std::string());
    fs::path target = downloads / name;
    if (request.dialog) {
        auto chosen = call.app.choose_save_file(name, save_dialog_folder(downloads).string());
        if (!chosen) return fail(chosen.error());
        if (!*chosen || (*chosen)->empty()) return null_answer();
        target = fs::path(**chosen);
        written = write_chosen_file(target, *text);
    } else {
        written = write_new_file(downloads, name, *text);
    }
    if (!written) return not_exported(target.string(), written.error());
    LOG_INFO(kExportFilesLog, "[EXPORT] {} written ({} bytes)", written->string(), text->size());
    return lenient_json(common::json::Json(written->string()));
}

}  // namespace

std::optional<std::string> fight_label(const history::FightHistory& history, std::string_view id) {
    for (const auto& fight : history::list_fights(history)) {
        if (fight.id != id) continue;
        const std::time_t t = static_cast<std::time_t>(fight.start_time_ms / 1000);
        std::tm local{};
        char date[32] = "";
        if (localtime_r(&t, &local)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
        const long long seconds = std::max<int64_t>(fight.duration_ms, 0) / 1000;
        char length[48];
        if (seconds >= 3600) {
            std::snprintf(length, sizeof length, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
        } else {
            std::snprintf(length, sizeof length, "%02lld:%02lld", seconds / 60, seconds % 60);
        }
        return fight.boss_name + " · " + date + " · " + length;
    }
    return std::nullopt;
}

fs::path download_folder() {
    const fs::path home = home_folder();
    const char* config_env = std::getenv("XDG_CONFIG_HOME");
    const fs::path config = config_env && *config_env == '/' ? fs::path(config_env) : home / ".config";
    // Only a regular file, opened without blocking: a FIFO planted there
    // must not hold every export.
    if (auto text = common::read_file_bounded(config / "user-dirs.dirs", kMaxUserDirsBytes)) {
        if (auto found = user_dirs_download(*text, home)) return *found;
    }
    return home / "Downloads";
}

std::string export_file_name(std::string_view stem, std::string_view suffix) {
    std::string base = file_name_text(stem);
    base.resize(cut_utf8(base, kMaxFileNameBytes - std::min(suffix.size(), kMaxFileNameBytes)).size());
    trim_separators(base);
    if (base.empty()) base = "fight";
    return base + std::string(suffix);
}

std::string fight_file_stem(std::string_view boss, int64_t start_ms, int64_t duration_ms) {
    std::string stem = file_name_text(boss);
    stem.resize(cut_utf8(stem, kMaxBossNameBytes).size());
    trim_separators(stem);
    if (stem.empty()) stem = "fight";
    if (start_ms > 0) {
        const std::time_t t = static_cast<std::time_t>(start_ms / 1000);
        std::tm local{};
        char date[32];
        if (localtime_r(&t, &local) && std::strftime(date, sizeof date, "_%Y-%m-%d_%H-%M", &local) > 0) stem += date;
    }
    const int64_t seconds = std::max<int64_t>(duration_ms, 0) / 1000;
    const int64_t hours = seconds / 3600;
    const int64_t minutes = seconds / 60 % 60;
    char length[48];
    if (hours > 0) {
        std::snprintf(length, sizeof length, "_%lldh%02lldm%02llds", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(seconds % 60));
    } else if (minutes > 0) {
        std::snprintf(length, sizeof length, "_%lldm%02llds", static_cast<long long>(minutes),
                      static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(length, sizeof length, "_%llds", static_cast<long long>(seconds));
    }
    return stem + length;
}

Result<fs::path> write_new_file(const fs::path& folder, std::string_view name, std::string_view text) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return fail("not a file name: " + std::string(name));
    }
    // The download folder is made when missing, as a browser does; only
    // its last step, beside a parent that is there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(common::error_text(errno) + " (" + folder.string() + ")");
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(common::error_text(errno) + " (" + folder.string() + ")");
    // A temporary file, written and synced, then linked under the first free
    // name: the file shows whole, and an existing name (a link included)
    // is never replaced.
    std::string temp = (folder / (std::string(name) + ".tmp-XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        ::close(dir);
        return fail(common::error_text(err) + " (" + folder.string() + ")");
    }
    auto finish = [&](std::optional<int> err) -> Status {
        ::unlink(temp.c_str());
        ::close(dir);
        if (err) return fail(common::error_text(*err) + " (" + folder.string() + ")");
        return {};
    };
    if (auto written = common::write_all(fd, text.data(), text.size()); !written) {
        ::close(fd);
        ::unlink(temp.c_str());
        ::close(dir);
        return fail(written.error() + " (" + folder.string() + ")");
    }
    const bool synced = ::fsync(fd) == 0;
    const int sync_error = errno;
    if (::close(fd) != 0 || !synced) {
        auto failed = finish(synced ? errno : sync_error);
        return fail(failed.error());
    }
    for (int n = 1; n <= kNameTries; ++n) {
        const std::string candidate = numbered_name(name, n);
        if (::linkat(AT_FDCWD, temp.c_str(), dir, candidate.c_str(), 0) == 0) {
            ::fsync(dir);
            (void)finish(std::nullopt);
            return folder / candidate;
        }
        if (errno != EEXIST) {
            auto failed = finish(errno);
            return fail(failed.error());
        }
    }
    auto failed = finish(EEXIST);
    return fail(failed.error());
}

Result<std::string> export_fight_file(const CommandCall& call) {
    return export_text(call, ".json", history::load_fight);
}

Result<std::string> export_fight_replay_file(const CommandCall& call) {
    return export_text(call, ".replay.json", history::load_fight_replay);
}

}  // namespace app
