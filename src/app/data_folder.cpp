/*
 * Picks the folder for the program's own files from the environment, read afresh at each call, and
 * creates it on request. When no variable names a base, control falls to a per-user folder that is
 * made while it is being chosen. A path built from the environment is only put together, so it may
 * not exist until create_data_folder has run.
 */
#include "app/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "logging/logger.h"

namespace app {
namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset, so the next candidate is tried.
    return (v && *v) ? v : nullptr;
}

// A folder of this user that only this user can enter, and not a link.
bool private_folder_of_user(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    // One group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

Result<std::filesystem::path> user_app_data_folder() {
    if (const char* appdata = env("APPDATA")) return std::filesystem::path(appdata);
    if (const char* xdg = env("XDG_DATA_HOME")) return std::filesystem::path(xdg);
    if (const char* home = env("HOME")) return std::filesystem::path(home) / ".local" / "share";
    return fail("neither APPDATA, XDG_DATA_HOME nor HOME is set");
}

std::filesystem::path temp_data_folder() {
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    // The path is empty on error; without this the folder would land relative to the working
    // directory.
    if (ec) temp = "/tmp";
    std::string name = kDataFolderName;
    name += '-';
    name += std::to_string(::getuid());
    const auto folder = temp / name;
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
        if (private_folder_of_user(folder)) return folder;
    }
    // The name is taken by someone else: never write there.
    std::string pattern = (temp / name).string();
    // mkdtemp replaces the six X in place, so pattern holds the real name once it succeeds.
    pattern += "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    return folder;
}

std::filesystem::path default_data_folder() {
    if (auto base = user_app_data_folder()) return *base / kDataFolderName;
    return temp_data_folder();
}

Status create_data_folder(const std::filesystem::path& folder) {
    // Missing parents are made 0700 as well: the umask may be 000.
    if (auto created = logging::create_private_folder(folder); !created) {
        return fail(folder.string() + ": " + created.error());
    }
    return {};
}

}  // namespace app
