#pragma once
// The merchant helper's files against the manifest compiled into the
// program: every listed file must exist beside the helper and hash to its
// listed SHA-256 before the helper is started with root rights.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/launcher.h"

namespace merchant {

// The helper program's file name, a required manifest key.
inline constexpr std::string_view kHelperFileName = "kiosk-bridge.exe";
inline constexpr size_t kMaxManifestEntries = 512;
inline constexpr uint64_t kMaxHelperFileBytes = 64ull * 1024 * 1024;

// The manifest generated at build time from the helper folder the build
// ships (the stand-in's: no real helper ships).
std::string_view embedded_helper_manifest();

// Checks the folder of `helper` against `manifest` (the compiled-in one by
// default). Entries are checked in byte order of their paths and the first
// failure is answered; messages name the entry's path as the manifest
// writes it. No file is reached through a symbolic link, anywhere on its
// path. On success the helper program comes back held open: that file, and
// no later one at its path, is the one to start.
Result<platform::HeldFile> verify_helper_files(const std::filesystem::path& helper, std::string_view manifest);
Result<platform::HeldFile> verify_helper_files(const std::filesystem::path& helper);

}  // namespace merchant
