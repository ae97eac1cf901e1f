/*
 * Runs the app's assist commands by name with JSON payloads on a headless app and checks the
 * answer texts, the stored settings and the events sent to pages. A fixture builds settings, store
 * and calculator on a temporary folder; the tests change settings and the current character
 * directly, then call commands. Presets live as one JSON text inside the settings, so saving,
 * binding, applying and the automatic step all read and rewrite that value. The tests therefore
 * depend on call order: each answer reflects the calls before it.
 */
#include "app/assist_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/invoke_helper.h"
#include "app/ping_fixture.h"
#include "assist/assist_presets.h"
#include "capture/ping_tracker.h"
#include "common/json.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "publish/ui_tick.h"
#include "store/bonuses.h"
#include "store/data_storage.h"

namespace app {
namespace {

using common::json::Json;
using testing::TempFolder;

// The limit counts characters after trimming, not bytes: 80 three-byte characters pass, and one
// more is refused.
constexpr const char* kNameError = "Preset name must contain 1–80 characters";
constexpr const char* kOutsideGame = "Enter the game before binding a preset";

// Members are built in declaration order, and the app takes its path from the folder, so the
// folder must stay first. The state exists before the constructor body fills it and hands it to
// the app, and the tests keep their own pointer to it to change what the commands see.
class AssistCommandsTest : public ::testing::Test {
protected:
    AssistCommandsTest() {
        state->settings = std::make_shared<config::Settings>(folder.path() / config::kSettingsFileName);
        state->store = store::new_data_storage();
        state->calculator.value = analysis::new_dps_calculator(state->store, nullptr, nullptr, nullptr);
        app.manage<AppState>(state);
    }

    // A command that was not dispatched fails the expectation here, and one without an answer
    // turns into the error "no answer", so callers can handle every outcome as a result.
    Result<std::string> call(const std::string& command, const std::string& payload = "{}") {
        auto invoked = testing::invoke(app, command, payload);
        EXPECT_TRUE(invoked.dispatched);
        return invoked.answer.value_or(fail("no answer"));
    }
    // Folds success and failure into one string, errors prefixed with "error: ", so a test can
    // compare either with a single expected text.
    std::string presets(const Json& payload) {
        auto answer = call("combat_assist_presets", payload.dump());
        return answer ? *answer : "error: " + answer.error();
    }
    // Counts over all events the app still lists, not since the last call. A test that has already
    // caused events must take the count before and compare the difference.
    size_t count_events(std::string_view name) const {
        size_t n = 0;
        for (const auto& event : app.events()) n += event.name == name;
        return n;
    }
    // Sets the identity and the name together under the store's mutex. Bindings are keyed by
    // server and nickname, so "Hero" on the default server becomes "1001:Hero".
    void enter_game(const std::string& nickname, uint64_t server = 1001) {
        std::unique_lock lock(state->store->mutex);
        store::CharIdentity identity;
        identity.nickname = nickname;
        identity.server_id = static_cast<decltype(identity.server_id)>(server);
        state->store->data.own_identity = identity;
        state->store->data.own_char_name = nickname;
    }
    // Clears only the name; the identity stays in the store. A later enter_game with the same
    // nickname and server gives the same binding key again.
    void leave_game() {
        std::unique_lock lock(state->store->mutex);
        state->store->data.own_char_name.reset();
    }
    std::optional<std::string> stored(const std::string& key) { return state->settings->get_setting(key); }

    TempFolder folder;
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

// Takes a string rather than a char so that a multi-byte character can be repeated whole.
std::string eighty(const char* character) {
    std::string s;
    for (int i = 0; i < 80; ++i) s += character;
    return s;
}

// The rows share one store and must run in this order. They fix the order of the checks: first the
// name, then being in the game when binding, then whether the action is known. List skips the name
// check, and list and delete both ignore the bind flag outside the game.
TEST_F(AssistCommandsTest, PresetActionsAndTheirErrorsInOrder) {
    (void)state->settings->set_setting("assist.scale", "1.5");
    (void)state->settings->set_setting("language", "ko");
    // Exactly at the limit: with "x" added it is 81 characters and refused, while with a space
    // before and an ideographic space after it is trimmed back to 80 and saved under the bare
    // name.
    const std::string big = eighty("검");
    const struct {
        Json payload;
        std::string answer;
    } steps[] = {
        {{{"action", "list"}, {"name", ""}, {"bind", true}}, R"({"profiles":{},"bindings":{},"active":null})"},
        {{{"action", "save"}, {"name", "   "}}, std::string("error: ") + kNameError},
        {{{"action", "save"}, {"name", big + "x"}}, std::string("error: ") + kNameError},
        {{{"action", "nope"}, {"name", ""}}, std::string("error: ") + kNameError},
        {{{"action", "nope"}, {"name", "A"}, {"bind", true}}, std::string("error: ") + kOutsideGame},
        {{{"action", "nope"}, {"name", "A"}}, "error: Unknown preset action"},
        {{{"action", "save"}, {"name", "A"}, {"bind", true}}, std::string("error: ") + kOutsideGame},
        {{{"action", "apply"}, {"name", "A"}}, "error: Preset not found"},
        {{{"action", "save"}, {"name", " " + big + "\u3000"}},
         R"({"profiles":{")" + big + R"(":{"assist.scale":"1.5"}},"bindings":{},"active":")" + big + R"("})"},
        {{{"action", "delete"}, {"name", "gone"}, {"bind", true}},
         R"({"profiles":{")" + big + R"(":{"assist.scale":"1.5"}},"bindings":{},"active":")" + big + R"("})"},
        {{{"action", "delete"}, {"name", big}}, R"({"profiles":{},"bindings":{},"active":null})"},
    };
    for (const auto& step : steps) EXPECT_EQ(presets(step.payload), step.answer) << step.payload.dump();
    // The stored text equals the last answer. The language set at the start never entered the
    // preset, which held only assist.scale.
    EXPECT_EQ(stored(std::string(assist::kPresetStorageKey)), R"({"profiles":{},"bindings":{},"active":null})");
    EXPECT_EQ(count_events("setting-changed"), 0u);
    EXPECT_EQ(count_events("assist-preset-applied"), 0u);
}

TEST_F(AssistCommandsTest, HundredPresetsBindingsAndApply) {
    // Fills the store to its limit with p0 to p99, all saved before this test sets an assist key,
    // so they are empty presets.
    for (int i = 0; i < 100; ++i) presets({{"action", "save"}, {"name", "p" + std::to_string(i)}});
    EXPECT_EQ(presets({{"action", "save"}, {"name", "p100"}}), "error: Maximum 100 presets");
    (void)state->settings->set_setting("assist.tracked", "1,2");
    // Overwriting an existing name is allowed at the limit, because the number of presets stays at
    // 100.
    EXPECT_NE(presets({{"action", "save"}, {"name", "p7"}}).find(R"("p7":{"assist.tracked":"1,2"})"),
              std::string::npos);

    // Saved and bound in one write while playing; deleting it drops every
    // binding of it and the active name.
    enter_game("Hero");
    auto answer = presets({{"action", "save"}, {"name", "p7"}, {"bind", true}});
    EXPECT_NE(answer.find(R"("bindings":{"1001:Hero":"p7"},"active":"p7")"), std::string::npos) << answer;
    enter_game("Alt", 1002);
    presets({{"action", "apply"}, {"name", "p7"}, {"bind", true}});
    answer = presets({{"action", "list"}});
    EXPECT_NE(answer.find(R"("bindings":{"1001:Hero":"p7","1002:Alt":"p7"},"active":"p7")"), std::string::npos)
        << answer;
    answer = presets({{"action", "delete"}, {"name", "p7"}});
    EXPECT_NE(answer.find(R"("bindings":{},"active":null)"), std::string::npos) << answer;
    // The quotes are part of the search, so p70 to p79, which are still stored, do not match.
    EXPECT_EQ(answer.find("\"p7\""), std::string::npos);

    // Applying removes the preset keys set since and nothing else; the pages
    // hear of it once, with every setting.
    (void)state->settings->set_setting("assist.showBuffs", "false");
    (void)state->settings->set_setting("assist.tracked", "9");
    (void)state->settings->set_setting("language", "ko");
    // Applying p7 above has already sent an event, so the checks below compare with these counts
    // instead of zero.
    const size_t changed_before = count_events("setting-changed");
    const size_t applied_before = count_events("assist-preset-applied");
    // p3 is empty, so applying it removes both assist keys and sets none, while language keeps its
    // value.
    answer = presets({{"action", "apply"}, {"name", "p3"}});
    EXPECT_NE(answer.find(R"("active":"p3")"), std::string::npos);
    EXPECT_FALSE(stored("assist.showBuffs"));
    EXPECT_FALSE(stored("assist.tracked"));
    EXPECT_EQ(stored("language"), "ko");
    EXPECT_EQ(count_events("assist-preset-applied"), applied_before + 1);
    EXPECT_EQ(count_events("setting-changed"), changed_before);
    const auto events = app.events();
    const auto payload = Json::parse(events.back().payload_json);
    EXPECT_EQ(payload["language"], "ko");
    // The payload carries the preset store itself as a text value, already updated with the new
    // active name.
    EXPECT_EQ(payload[std::string(assist::kPresetStorageKey)], *stored(std::string(assist::kPresetStorageKey)));
}

TEST_F(AssistCommandsTest, AutomaticStepAppliesOncePerCharacterChange) {
    enter_game("A");
    (void)state->settings->set_setting("assist.scale", "1");
    presets({{"action", "save"}, {"name", "pa"}, {"bind", true}});
    enter_game("B");
    (void)state->settings->set_setting("assist.scale", "2");
    presets({{"action", "save"}, {"name", "pb"}, {"bind", true}});

    // Carries the last handled character from tick to tick. All ticks share this one object; a
    // fresh one would make the same character count as new.
    publish::LastAutoPreset last;
    logging::LogCapture capture;
    auto tick = [&] { apply_bound_preset(app, *state, last); };
    auto lines = [&] { return capture.matching("[ASSIST_PRESET] automatic").size(); };

    // An invalid store: nothing happens, tick after tick, until it is fixed.
    const auto good = *stored(std::string(assist::kPresetStorageKey));
    (void)state->settings->set_setting(std::string(assist::kPresetStorageKey), good + "x");
    // These ticks must not mark B as handled, otherwise the tick after the repair would find no
    // change and leave the scale at 0.
    tick();
    tick();
    EXPECT_EQ(presets({{"action", "list"}}), "error: Preset storage is invalid; no changes made");
    EXPECT_EQ(lines(), 0u);
    (void)state->settings->set_setting(std::string(assist::kPresetStorageKey), good);
    (void)state->settings->set_setting("assist.scale", "0");

    tick();  // B, first seen while the store was invalid
    EXPECT_EQ(stored("assist.scale"), "2");
    tick();
    EXPECT_EQ(lines(), 1u);
    EXPECT_EQ(count_events("assist-preset-applied"), 1u);
    ASSERT_EQ(capture.matching("movrix_dps_lib::assist_presets").size(), 1u);
    EXPECT_NE(capture.matching("movrix_dps_lib::assist_presets")[0].find(
                  "[ASSIST_PRESET] automatic character=1001:B preset=pb"),
              std::string::npos);

    leave_game();
    tick();
    enter_game("B");
    tick();
    EXPECT_EQ(lines(), 1u);  // out of the game and back: not again
    // A real change of character applies each time: A brings scale 1, B brings 2 again, which with
    // the first application makes three lines and three events.
    enter_game("A");
    tick();
    EXPECT_EQ(stored("assist.scale"), "1");
    enter_game("B");
    tick();
    EXPECT_EQ(stored("assist.scale"), "2");
    EXPECT_EQ(lines(), 3u);
    EXPECT_EQ(count_events("assist-preset-applied"), 3u);
    EXPECT_EQ(count_events("setting-changed"), 0u);
}

TEST_F(AssistCommandsTest, AFailureInsideThePresetLockRefusesLaterCalls) {
    // This style runs the test binary again for the child instead of continuing from a bare fork,
    // which suits a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The failure happens in a child process, so the refused lock does not reach the other tests.
    // The child reports through its exit code: 0 only if both calls were refused and the automatic
    // step recorded no character.
    EXPECT_EXIT(
        {
            const std::string poisoned = "error: poisoned lock: another task failed inside";
            // A call already waiting for the lock when the run fails inside
            // is refused too, as is every call after it.
            std::string waited;
            std::optional<std::thread> waiter;
            try {
                assist::PresetStorageLock::Guard guard(assist::preset_storage_lock());
                waiter.emplace([&] { waited = presets({{"action", "list"}}); });
                // Gives the waiter time to block on the lock. If it is slower, it arrives after
                // the failure and is refused all the same, so the result does not hang on the
                // timing.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                throw std::runtime_error("inside");
            } catch (const std::runtime_error&) {
            }
            waiter->join();
            const bool refused = waited == poisoned && presets({{"action", "list"}}) == poisoned;
            enter_game("A");
            publish::LastAutoPreset last;
            apply_bound_preset(app, *state, last);
            const int code = refused && !last.key ? 0 : 1;
            // The child ends here without its fixture's destructors.
            std::filesystem::remove_all(folder.path());
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AssistCommandsTest, PingClockAndSnapshotCommands) {
    EXPECT_EQ(call("get_ping").value(), "null");  // no tracker
    state->ping = std::make_shared<capture::PingTracker>();
    EXPECT_EQ(call("get_ping").value(), "null");  // no sample yet
    // The two readings bracket the feeding, so the exact time of the sample need not be known:
    // 29.9 seconds counted from before it still answers 47, and 30 seconds counted from after it
    // answers null.
    const auto before = std::chrono::steady_clock::now();
    testing::feed_round_trip(*state->ping, 47);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(call("get_ping").value(), "47");
    EXPECT_EQ(ping_answer(state->ping.get(), before + std::chrono::milliseconds(29'900)), "47");
    EXPECT_EQ(ping_answer(state->ping.get(), after + std::chrono::seconds(30)), "null");

    EXPECT_EQ(call("get_clock_offset_ms").value(), "0");

    // A panel of the wrong type is refused with an error naming the field, whereas a missing or
    // null panel is accepted below.
    auto refused = call("get_combat_assist", R"({"panel":5})");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("panel"), std::string::npos);
    for (const char* payload : {"{}", R"({"panel":null})", R"({"panel":"pvpTeams"})"}) {
        auto answer = call("get_combat_assist", payload);
        ASSERT_TRUE(answer) << answer.error();
        const auto snapshot = Json::parse(*answer);
        EXPECT_EQ(snapshot.size(), 23u);
        EXPECT_EQ(snapshot.begin().key(), "abnormalIds");  // parsed keys sort; the text keeps its order
        EXPECT_TRUE(answer->starts_with(R"({"nowMs":)")) << *answer;
        EXPECT_TRUE(answer->ends_with(R"("allyName":null,"localClassBand":0})")) << *answer;
    }
}

// A pushed toast reaches the pages at once with every live toast, as the
// command that lists them answers.
TEST_F(AssistCommandsTest, APushedToastIsSentToThePagesAtOnce) {
    // The lifetime of 5000 ms keeps the toast alive until the list command below; had it expired
    // by then, the two lists would differ.
    ASSERT_TRUE(call("push_notify_toast", R"({"text":"Boss in 5 s","tone":"warn","ttlMs":5000})"));
    ASSERT_EQ(count_events("notify-toasts"), 1u);
    const auto live = call("get_notify_toasts");
    ASSERT_TRUE(live);
    const auto sent = Json::parse(app.events().back().payload_json);
    EXPECT_EQ(sent, Json::parse(*live));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("text", ""), "Boss in 5 s");
}

}  // namespace
}  // namespace app
