#pragma once
// The merchant helper's files against the manifest compiled into the
// program: every listed file must exist beside the helper and hash to its
// listed SHA-256 before the helper is started with root rights.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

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
// writes it.
Status verify_helper_files(const std::filesystem::path& helper, std::string_view manifest);
Status verify_helper_files(const std::filesystem::path& helper);

}  // namespace merchant
