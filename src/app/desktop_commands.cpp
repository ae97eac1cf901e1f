/*
 * Bodies of the desktop commands: each reads its decoded arguments, hands the work to the desktop,
 * platform or AppHandle calls, and turns the outcome into JSON text. The two screenshot commands
 * share one path: find the meter window, read the region, copy the pixels, then place them on the
 * clipboard or in a file. Failures surface in three ways, depending on the command: as an error
 * text, as null, or as false. Nothing is kept here between calls; the icon commands take their
 * folder from the managed AppState.
 */
#include "app/desktop_commands.h"

#include "app/app_config.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "common/json.h"
#include "common/text.h"
#include "desktop/icon_cache.h"
#include "desktop/links.h"
#include "desktop/screenshot.h"
#include "desktop/speech.h"
#include "platform/launcher.h"
#include "platform/screen_copy.h"

namespace app {
namespace {

using common::json::Json;

constexpr std::string_view kNoMainWindow = "Meter window unavailable";

// The main meter window's outer rectangle, looked up at every call; fails
// with "Meter window unavailable" when there is no such window, else with
// the shell's text.
Result<WindowRect> main_window(AppHandle& app) {
    auto outer = app.window_outer_rect(kMainWindowLabel);
    if (!outer && outer.error() == kNoWindowError) return fail(std::string(kNoMainWindow));
    return outer;
}

struct Region {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

Region region_of(const CommandCall& call) {
    return {call.args.get<int32_t>("x"), call.args.get<int32_t>("y"), call.args.get<int32_t>("width"),
            call.args.get<int32_t>("height")};
}

// What the screen shows at the region, its origin the window's outer
// top-left corner. Fails for a refused size and a failed pixel read, so no
// black picture passes for a capture.
Result<std::vector<uint8_t>> capture_region(const WindowRect& outer, const Region& region) {
    // The size is checked while still signed, before the casts below, which would turn a width of
    // -1 into 4294967295.
    if (!desktop::screenshot_size_allowed(region.width, region.height)) return fail("region refused");
    // The sum is made in 64 bits because two int32 values can overflow: 2147483000 + 1000 is past
    // the int32 limit of 2147483647. Offsets may be negative: a window at 100 with x = -20 reads
    // from 80.
    return platform::copy_screen_rgba({int64_t{outer.x} + region.x, int64_t{outer.y} + region.y,
                                       static_cast<uint32_t>(region.width), static_cast<uint32_t>(region.height)});
}

// Text with nothing to copy: empty, Unicode white space only, or a NUL.
bool nothing_to_copy(std::string_view text) {
    // One NUL refuses the whole text, even with visible characters around it.
    return text.find('\0') != std::string_view::npos || common::trim_unicode_space(text).empty();
}

}  // namespace

Result<std::string> list_sapi_voices_command(const CommandCall&) { return desktop::speech_service().list_sapi_voices(); }

Result<std::string> speak_sapi_command(const CommandCall& call) {
    // The service's result goes out unchanged, so it must already be JSON text or an error.
    return desktop::speech_service().speak_sapi(call.args.get<std::string>("id"), call.args.get<std::string>("text"),
                                                call.args.get<double>("rate"), call.args.get<double>("pitch"),
                                                call.args.get<double>("volume"));
}

// Answers null whatever happens: a worker that failed to start or a full
// channel only means there is nothing to stop.
Result<std::string> cancel_sapi_command(const CommandCall&) {
    desktop::speech_service().cancel_sapi();
    return std::string(kNullAnswer);
}

Result<std::string> capture_screenshot_command(const CommandCall& call) {
    auto outer = main_window(call.app);
    // The window error reaches the page as it is, while the capture and clipboard reasons below
    // are replaced by one fixed text.
    if (!outer) return fail(outer.error());
    const Region region = region_of(call);
    auto pixels = capture_region(*outer, region);
    if (!pixels) return fail("Could not copy screenshot");
    auto placed = call.app.set_clipboard_image(std::move(*pixels), static_cast<uint32_t>(region.width),
                                               static_cast<uint32_t>(region.height));
    if (!placed) return fail("Could not copy screenshot");
    return std::string(kNullAnswer);
}

// Every failure handled here is a successful answer of false, so the page gets no reason. The path
// is settled before the screen is read, so a refused folder or name costs no capture.
Result<std::string> capture_screenshot_to_file_command(const CommandCall& call) {
    const std::string no("false");
    auto outer = main_window(call.app);
    if (!outer) return no;
    auto path = desktop::screenshot_path(call.args.get<std::string>("folder"), call.args.get<std::string>("filename"));
    if (!path) return no;
    const Region region = region_of(call);
    auto pixels = capture_region(*outer, region);
    if (!pixels) return no;
    // The size must be the one the pixels were captured with, hence the same region.
    auto written = desktop::write_png_file(*path, *pixels, static_cast<uint32_t>(region.width),
                                           static_cast<uint32_t>(region.height));
    return std::string(written ? "true" : "false");
}

Result<std::string> copy_dps_text_command(const CommandCall& call) {
    auto text = call.args.get<std::string>("text");
    if (nothing_to_copy(text)) return fail("No DPS results to copy");
    // Only the window's presence matters here; its rectangle is not used. The text is tested
    // first, so an empty text is reported even when the window is missing too.
    if (auto outer = main_window(call.app); !outer) return fail(outer.error());
    if (auto placed = call.app.set_clipboard_text(std::move(text)); !placed) return fail(placed.error());
    return std::string(kNullAnswer);
}

Result<std::string> choose_folder_command(const CommandCall& call) {
    auto chosen = call.app.choose_folder(call.args.get<std::string>("initialDir"));
    // A failed chooser and an empty path both answer null, so the page cannot tell them apart.
    if (!chosen || chosen->empty()) return std::string(kNullAnswer);
    // The path is quoted and escaped as a JSON string; one that is not valid UTF-8 answers an
    // error.
    return json_answer(Json(*chosen));
}

Result<std::string> choose_file_command(const CommandCall& call) {
    const auto file = call.args.get<std::string>("initialFile");
    auto dir = call.args.get<std::string>("initialDir");
    // A given initialDir wins. Otherwise "/a/b/c.txt" yields "/a/b", while a bare "c.txt" has no
    // parent and leaves dir empty.
    if (dir.empty() && !file.empty()) dir = std::filesystem::path(file).parent_path().string();
    auto chosen = call.app.choose_open_file(dir, file);
    if (!chosen || chosen->empty()) return std::string(kNullAnswer);
    return json_answer(Json(*chosen));
}

Result<std::string> open_url_command(const CommandCall& call) {
    // The launcher is passed in as a callable taking the argument list. The outcome is not looked
    // at, so the answer is null either way.
    desktop::open_url_with_shell(call.args.get<std::string>("url"),
                                 [](const std::vector<std::string>& argv) { return platform::spawn_detached(argv); });
    return std::string(kNullAnswer);
}

Result<std::string> read_cached_icon_command(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state) return std::string(kNullAnswer);
    auto text = desktop::read_cached_icon(state->data_folder, call.args.get<std::string>("key"));
    // A failed read answers null just as missing state does, not an error.
    if (!text) return std::string(kNullAnswer);
    return json_answer(Json(std::move(*text)));
}

Result<std::string> write_cached_icon_command(const CommandCall& call) {
    // Without managed state there is no folder to write to, and the answer is still null; a failed
    // write, unlike a failed read, reports its error.
    if (auto state = call.app.state<AppState>()) {
        auto written = desktop::write_cached_icon(state->data_folder, call.args.get<std::string>("key"),
                                                  call.args.get<std::string>("data"));
        if (!written) return fail(written.error());
    }
    return std::string(kNullAnswer);
}

}  // namespace app
