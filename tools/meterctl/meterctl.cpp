// meterctl: runs the core without windows on a data folder and calls
// commands by name, printing each answer as one JSON line.
//
//   meterctl --data-dir DIR [--target-mode NAME] [--boss-adds off|on] [--pcap FILE]... [--finalise]
//            <command> [JSON args]...
//
// An answer is the command's JSON value, or {"error": text} when the command
// rejects the call. A bad command line, an unknown command name or a capture
// file that cannot be opened exits with code 2 before any command runs.
// Capture files ("-" for standard input) are opened once, then fed through
// the capture pipeline after the start-up step and before the first command,
// with the live tick's passes every 500 ms of capture time;
// a file that fails part-way exits with code 1, as does a data folder that
// cannot be made or a failed start-up. A settings change that is still not
// written when the commands are done (another process holds the lock) is
// named on standard error, with exit code 3. One summary line per file goes to
// standard error. With --finalise one pass of the fight save task runs after
// the capture files, so that their boss fights are saved; a fight it could
// not save is named on standard error and the exit code is 1, once the
// commands have run; so does a fight a packet-log replay (replay_file)
// could not save, tried once more at the end. --target-mode and --boss-adds set the mode and the
// "Count boss adds" switch before the capture files given after them: one
// between two files switches it between them, as a player does while the
// capture runs; one after the last file, once every file is fed.
// Events the core sends the pages go to standard error, one line each:
// "event NAME PAYLOAD" ("event NAME to LABEL PAYLOAD" for one window's).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <unistd.h>

#if MOVRIX_MIMALLOC
#include <mimalloc.h>
#endif

#include "app/command_dispatch.h"
#include "app/command_table.h"
#include "app/data_folder.h"
#include "app/fight_save_wiring.h"
#include "app/flow_wiring.h"
#include "app/headless_app.h"
#include "app/settings_commands.h"
#include "app/setup.h"
#include "app/ui_tick_wiring.h"
#include "analysis/dps_snapshot.h"
#include "capture/pcap_file.h"
#include "common/heap_pages.h"
#include "common/json.h"
#include "logging/logger.h"
#include "stream/capture_file_feed.h"

namespace store {
struct StoreLock;
}

namespace {

constexpr int kUsageError = 2;
// Every answer was printed, but a settings change a command made could not
// be written (another process held the lock past the last save).
constexpr int kNotWritten = 3;
constexpr std::size_t kTaskWorkers = 2;

struct Call {
    std::string command;
    std::string payload_json;
};

struct Options {
    std::filesystem::path data_dir;
    std::vector<std::filesystem::path> capture_files;
    std::vector<stream::OpenedCaptureFile> opened_files;  // each opened once, in order
    std::vector<Call> calls;
    bool finalise = false;
    // The meter's switches (target mode, boss adds), each with the number of
    // capture files given before it: set before the files after it are fed.
    std::vector<std::pair<std::size_t, Call>> switches;
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: meterctl --data-dir DIR [--target-mode NAME] [--boss-adds off|on] [--pcap FILE]... [--finalise]\n"
                 "                <command> [JSON args]...\n"
                 "Runs each command of the meter without windows and prints each answer as one JSON line.\n"
                 "  --pcap FILE  feed a saved capture (pcap or pcapng) through the capture pipeline before\n"
                 "               the commands run, with its time stamps as capture times; repeatable, the\n"
                 "               files are fed in the order given; \"-\" reads standard input. A summary\n"
                 "               line per file goes to stderr.\n"
                 "  --target-mode NAME  set the target mode (as set_target_mode) before the capture files given\n"
                 "               after it are fed, so that the tick's passes run in it: autoTargets, bossTargets,\n"
                 "               mostDamage, mostRecent, lastHitByMe (the default), allTargets, trainTargets,\n"
                 "               pvpTargets. Given between two files it switches the mode between them; after\n"
                 "               the last file, once every file is fed.\n"
                 "  --boss-adds off|on  whether the boss's adds count with it (as set_boss_adds_enabled, the\n"
                 "               meter's \"Count boss adds\"; on by default), placed among the files as\n"
                 "               --target-mode is.\n"
                 "  --finalise   after the capture files, run one pass of the fight save task (spiritstone\n"
                 "               history, identity backfill, boss-fight snapshot and saves).\n"
                 "Events sent to the pages go to stderr as \"event NAME PAYLOAD\" lines, e.g.\n"
                 "  event history-changed {\"change\":\"save\",\"id\":\"auto_...\"} for each fight saved.\n"
                 "JSON args must be an object. Exit codes: 0 when every command was answered (answers may\n"
                 "be errors), 1 when the data folder, the start-up or reading a capture file failed or a\n"
                 "fight of --finalise or of replay_file was not saved, 2 for a bad command line or a capture\n"
                 "file that cannot be opened, 3 when a settings change could not be written.\n");
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "meterctl: %s\n", message.c_str());
    print_usage(stderr);
    return kUsageError;
}

// The argument after a command is its JSON arguments unless it names a
// command: objects and arrays by their first character (so that a broken
// one is reported as such), other JSON values when they parse.
bool looks_like_json_args(std::string_view text) {
    if (app::find_command(std::string(text))) return false;
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    if (text[first] == '{' || text[first] == '[') return true;
    return common::json::parse_strict(std::string(text)).has_value();
}

// Answers the options, or the exit code of a refused command line.
std::variant<Options, int> parse_command_line(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            return 0;
        }
        if (arg == "--data-dir") {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty())
                return usage_error("--data-dir needs a folder");
            options.data_dir = argv[++i];
            continue;
        }
        if (arg == "--pcap") {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) return usage_error("--pcap needs a file");
            const std::string_view file = argv[++i];
            if (file == "-" && std::find(options.capture_files.begin(), options.capture_files.end(), "-") !=
                                   options.capture_files.end()) {
                return usage_error("standard input (\"-\") can be read once");
            }
            options.capture_files.emplace_back(file);
            continue;
        }
        if (arg == "--target-mode") {
            if (i + 1 >= argc || !analysis::target_mode_from_name(argv[i + 1])) {
                return usage_error("--target-mode needs a mode name");
            }
            const common::json::Json args = {{"mode", argv[++i]}};
            options.switches.emplace_back(options.capture_files.size(), Call{"set_target_mode", args.dump()});
            continue;
        }
        if (arg == "--boss-adds") {
            const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
            if (value != "off" && value != "on") return usage_error("--boss-adds needs off or on");
            ++i;
            const common::json::Json args = {{"enabled", value == "on"}};
            options.switches.emplace_back(options.capture_files.size(), Call{"set_boss_adds_enabled", args.dump()});
            continue;
        }
        if (arg == "--finalise") {
            options.finalise = true;
            continue;
        }
        if (arg.starts_with("-")) return usage_error("unknown option \"" + std::string(arg) + "\"");
        break;
    }
    if (options.data_dir.empty()) return usage_error("--data-dir is required");
    if (i >= argc) return usage_error("no command given");
    for (; i < argc; ++i) {
        std::string name = argv[i];
        if (!app::find_command(name)) {
            return usage_error("unknown command \"" + name + "\" (names are exact and case-sensitive)");
        }
        Call call{name, "{}"};
        if (i + 1 < argc && looks_like_json_args(argv[i + 1])) {
            std::string text = argv[++i];
            // Checked as the dispatcher will read them.
            auto parsed = app::payload_is_object(name, text);
            if (!parsed) return usage_error("arguments of " + name + " are not valid JSON: " + parsed.error());
            if (!*parsed) {
                return usage_error("arguments of " + name + " must be a JSON object, not " + text);
            }
            call.payload_json = std::move(text);
        }
        options.calls.push_back(std::move(call));
    }
    // Each file is opened here and read later from the same handle: a pipe
    // or FIFO gives its data once.
    for (const auto& file : options.capture_files) {
        auto reader = capture::CaptureFileReader::open(file);
        if (!reader) {
            std::fprintf(stderr, "meterctl: %s\n", reader.error().c_str());
            return kUsageError;
        }
        options.opened_files.push_back({file, std::move(*reader)});
    }
    return options;
}

// Feeds the capture files into the state the start-up step built, with the
// live tick's passes run at the capture's clock, so that the answers after
// it are those of a meter that watched the capture live; false after
// printing the error.
bool feed_capture_files(std::vector<stream::OpenedCaptureFile> files, app::AppHandle& app,
                        const app::StartupHandoff& handoff, app::CaptureClockSaves* saves) {
    if (files.empty()) return true;
    const app::AppState& state = *handoff.state;
    app::DispatcherInputs inputs{state.store,         state.language_tables, state.npc_names,
                                 state.port_detector, state.ping,            handoff.dot_skill_ids};
    app::CaptureClockTicks ticks(app);
    auto summary = stream::feed_capture_files(std::move(files), app::new_flow_table(inputs),
                                              [&ticks, saves](int64_t capture_ms) {
                                                  ticks.advance_to(capture_ms);
                                                  if (saves) saves->advance_to(capture_ms);
                                              });
    // The ticks' passes kept the state and left their view owed.
    ticks.finish();
    if (!summary) {
        std::fprintf(stderr, "meterctl: reading the capture files failed: %s\n", summary.error().c_str());
        return false;
    }
    for (const auto& counts : summary->files) {
        std::fprintf(stderr, "[PCAP] %s: packets=%llu segments=%llu skipped=%llu\n", counts.file.string().c_str(),
                     static_cast<unsigned long long>(counts.packets), static_cast<unsigned long long>(counts.segments),
                     static_cast<unsigned long long>(counts.skipped));
    }
    return true;
}

// After a long capture the store holds millions of small blocks, and freeing
// them one by one takes a large share of the run. Everything that is written
// to disk has been written by then (the store keeps no file open and saves
// nothing when destroyed), so the store is kept to the end of the process:
// reachable from here, it is not a leak to a leak checker.
std::shared_ptr<store::StoreLock>* kept_store = nullptr;

void keep_store_until_exit(const app::HeadlessApp& core) {
    if (auto store = core.state<store::StoreLock>()) {
        kept_store = new std::shared_ptr<store::StoreLock>(std::move(store));
    }
}

// Runs one command on the main thread and answers it; nothing when the
// command is unknown.
std::optional<Result<std::string>> call_command(app::HeadlessApp& core, const Call& call) {
    std::optional<Result<std::string>> answer;
    app::InvokeMessage message{call.command, call.payload_json, "main", [&core, &answer](Result<std::string> result) {
                                   core.post_main([&answer, result = std::move(result)] { answer = result; });
                               }};
    if (!app::dispatch_command(core, std::move(message))) return std::nullopt;
    core.run_main_until([&answer] { return answer.has_value(); });
    return answer;
}

// A switch set as the page's command sets it; false after printing why not.
bool set_switch(app::HeadlessApp& core, const Call& call) {
    auto set = call_command(core, call);
    if (!set || !*set) {
        std::fprintf(stderr, "meterctl: %s failed: %s\n", call.command.c_str(),
                     set ? set->error().c_str() : "no such command");
        return false;
    }
    return true;
}

std::string answer_line(const Result<std::string>& answer) {
    if (answer) return *answer;
    common::json::Json error = {{"error", answer.error()}};
    return error.dump(-1, ' ', false, common::json::Json::error_handler_t::replace);
}

#if MOVRIX_MIMALLOC
// A long capture leaves hundreds of thousands of small store blocks: huge
// pages spare faulting them in 4 KiB at a time. The option holds only for
// segments mapped after it is set, and the libraries' start-up allocates
// the first one (where the store's first 32 MiB then go) before main: it is
// set before any library starts. Setting it writes the allocator's option
// table and allocates nothing. A setting the user made stands.
void prefer_huge_pages(int, char**, char**) {
    if (std::getenv("MIMALLOC_LARGE_OS_PAGES") == nullptr) mi_option_enable(mi_option_large_os_pages);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const prefer_huge_pages_first)(int, char**,
                                                                                     char**) = prefer_huge_pages;
#endif

}  // namespace

int main(int argc, char** argv) {
#if !MOVRIX_MIMALLOC
    // A long capture leaves hundreds of thousands of small store blocks:
    // huge pages spare faulting them in 4 KiB at a time.
    common::back_heap_with_huge_pages();
#endif
    auto parsed = parse_command_line(argc, argv);
    if (auto* code = std::get_if<int>(&parsed)) return *code;
    Options& options = std::get<Options>(parsed);

    // Missing parents are made private too, whatever the umask.
    if (auto created = app::create_data_folder(options.data_dir); !created) {
        std::fprintf(stderr, "meterctl: cannot create the data folder %s\n", created.error().c_str());
        return 1;
    }
    // Standard output carries only the answers: the console log, which the
    // logging layer writes to standard output, goes to standard error.
    std::FILE* answers = fdopen(::dup(STDOUT_FILENO), "w");
    if (answers == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "meterctl: cannot set up standard output\n");
        return 1;
    }
    logging::init_logging();

    int exit_code = 0;
    {
        // The commands run one at a time and the capture files are fed on
        // this thread: the fewest task workers the run time takes serve them,
        // and a run starts and stops no thread per core.
        app::HeadlessApp core(options.data_dir, stderr, kTaskWorkers);
        app::SetupOptions setup;
        setup.data_folder = options.data_dir;
        auto started = app::setup_app(core, setup);
        if (!started) {
            std::fprintf(stderr, "meterctl: start-up failed: %s\n", started.error().c_str());
            return 1;
        }
        // A replay's fights that could not be saved wait here for a last try.
        app::keep_unwritten_fights(core);
        // Each switch is set where it stands among the capture files: before
        // them, between two of them, or after the last.
        const std::size_t files = options.opened_files.size();
        bool modes_set = true;
        auto set_modes = [&](std::size_t files_before) {
            for (const auto& [at, call] : options.switches) {
                if (at == files_before && modes_set) modes_set = set_switch(core, call);
            }
        };
        set_modes(0);
        if (!modes_set) return 1;
        for (std::size_t k = 1; k < files; ++k) {
            options.opened_files[k].before = [&set_modes, k] { set_modes(k); };
        }
        // With --finalise the fight save task runs at the capture's clock
        // once a killed boss stands again, so a fight that a later pull of
        // the same boss replaces is saved before it goes; then once more at
        // the end.
        std::optional<app::CaptureClockSaves> saves;
        if (options.finalise) saves.emplace(core);
        if (!feed_capture_files(std::move(options.opened_files), core, *started, saves ? &*saves : nullptr)) return 1;
        if (files > 0) set_modes(files);
        if (!modes_set) return 1;
        if (saves) {
            saves->finish();
            for (const auto& record : saves->unsaved()) {
                std::fprintf(stderr, "meterctl: fight %s not saved: %s\n", record.id.c_str(),
                             saves->last_save_error().c_str());
            }
            if (!saves->unsaved().empty()) exit_code = 1;
        }
        for (const auto& call : options.calls) {
            auto answer = call_command(core, call);
            if (!answer) {
                std::fprintf(stderr, "meterctl: unknown command \"%s\"\n", call.command.c_str());
                return kUsageError;
            }
            std::string line = answer_line(*answer);
            std::fprintf(answers, "%s\n", line.c_str());
            std::fflush(answers);
            if (auto requested = core.exit_code()) {
                exit_code = std::max(exit_code, *requested);
                break;
            }
        }
        std::fflush(answers);
        // The fights a replay left unwritten get a last bounded try, beside
        // the settings' last save.
        app::LastFightSaves last_fights(core, false);
        // A change kept while another process held the settings lock is
        // written now, or said to be lost.
        if (auto saved = app::save_settings_at_exit(core); !saved) {
            std::fprintf(stderr, "meterctl: %s\n", saved.error().c_str());
            if (exit_code == 0) exit_code = kNotWritten;
        }
        const auto unwritten = last_fights.finish();
        for (const auto& fight : unwritten) {
            std::fprintf(stderr, "meterctl: fight %s not saved: %s\n", fight.id.c_str(), fight.reason.c_str());
        }
        if (!unwritten.empty() && (exit_code == 0 || exit_code == kNotWritten)) exit_code = 1;
        keep_store_until_exit(core);
    }
    return exit_code;
}
