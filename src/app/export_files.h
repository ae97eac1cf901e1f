#pragma once
// Fight files the player exports from the pages: written by the program, so
// the page says "Exported" only for a file that is on the disk, whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.h"
#include "common/result.h"

namespace history {
class FightHistory;
}

namespace app {

// The desktop's download folder: XDG_DOWNLOAD_DIR of the user's
// user-dirs.dirs, else "Downloads" in the home folder.
std::filesystem::path download_folder();

// A file name made from a stem (a fight's, or a record's id) and a suffix:
// the letters of every script stay; path separators, white space and what
// other file systems refuse part words with one "_", controls and format
// characters go, never a leading "." or "-" nor "..", so a stem never makes
// a path; cut between characters so that it fits 255 bytes with the
// suffix and the temporary file's mark; "fight" stands for a stem with
// nothing left.
std::string export_file_name(std::string_view stem, std::string_view suffix);

// The stem of a fight's file as a player finds it among others: the boss's
// name as `export_file_name` keeps it (its first 160 bytes), the start on
// the local clock and the length, e.g.
// "Vorgath_the_Ashen_2026-12-17_20-15_4m05s"; no date for an unknown start.
std::string fight_file_stem(std::string_view boss, int64_t start_ms, int64_t duration_ms);

// "Vorgath the Ashen · 2026-12-17 18:08 · 01:09": a fight as the pages'
// pickers name it (start on the local clock, length as "mm:ss" or
// "h:mm:ss"); none when the index no longer holds it.
std::optional<std::string> fight_label(const history::FightHistory& history, std::string_view id);

// Writes `text` as a new file `name` in `folder`, complete before it shows:
// a name taken gets " (2)", " (3)", ... before its extension, a link is
// never followed nor replaced. The path written, or the error.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, std::string_view name,
                                             std::string_view text);

// `export_fight_file` {id, dialog}: the fight record's text as
// `export_fight_json` answers it; `export_fight_replay_file` {id, dialog}:
// the fight's replay as `load_fight_replay` answers it, in a file named by
// `fight_file_stem`. With `dialog` the desktop's save dialog chooses the
// file (it asks before replacing one; it opens in the download folder, or
// in the home folder while there is none), else a new file in the download
// folder. The path written, null when the dialog was cancelled, or an error
// "Not exported: <file>: <why>".
Result<std::string> export_fight_file(const CommandCall& call);
Result<std::string> export_fight_replay_file(const CommandCall& call);

}  // namespace app
