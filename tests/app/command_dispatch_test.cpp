/*
 * Checks the way from a command name and its JSON arguments to a single answer. The DispatchTest
 * cases send the application's own commands through the dispatcher and look at name matching,
 * argument decoding, the nesting bound and the saving of imported fights. The RunModes cases hand
 * a made-up "probe" command straight to run_command, to see on which thread, in what order and how
 * often it answers. Answers may arrive on other threads, so Replies collects them under a mutex
 * and a Gate tells the test when the first one is in.
 */
#include "app/command_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "app/command_table.h"
#include "app/export_files.h"
#include "app/invoke_helper.h"
#include "common/clock.h"
#include "common/file_read.h"
#include "common/folder_lock.h"
#include "common/runtime.h"
#include "history/fight_history.h"
#include "services/fight_upload.h"
#include "store/local_identity.h"

namespace app {
namespace {

using testing::invoke;
using testing::TempFolder;

class DispatchTest : public ::testing::Test {
protected:
    // Declared first because the core takes its path; it is also removed last, after the core is
    // gone.
    TempFolder folder_;
    HeadlessApp core_{folder_.path()};
};

// A gate that a test opens once; waiting gives up after a generous bound so
// that a fault fails the test instead of hanging it.
class Gate {
public:
    // Notifies under the lock: a waiter may destroy the gate once it sees it open.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns false when the 30 seconds run out. The predicate covers a gate opened before the
    // wait began: no notification comes then, but open_ is already true and the call returns at
    // once.
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// What one or more "probe" calls answered. The two vectors grow together, so answers[i] was
// delivered on threads[i]. The gate opens after the first entry is stored and stays open, so it
// says nothing about a second answer.
struct Replies {
    std::mutex mutex;
    std::vector<Result<std::string>> answers;
    std::vector<std::thread::id> threads;
    Gate first;
};

// The callback keeps a reference, so the Replies object must outlive whatever may still answer,
// including a core that answers while it shuts down.
InvokeMessage message_to(Replies& replies, std::string payload = "{}") {
    return InvokeMessage{"probe", std::move(payload), "main", [&replies](Result<std::string> answer) {
                             {
                                 // The inner scope gives the mutex back before the gate opens. A
                                 // test woken by the gate then finds entry 0 stored and can lock
                                 // the mutex without waiting for this callback.
                                 std::lock_guard lock(replies.mutex);
                                 replies.answers.push_back(std::move(answer));
                                 replies.threads.push_back(std::this_thread::get_id());
                             }
                             replies.first.open();
                         }};
}

TEST_F(DispatchTest, OnlyExactNamesAreCommands) {
    for (const char* name : {"Get_App_Version", "GET_APP_VERSION", "get_app_version ", " get_app_version",
                             "get_app_versio", "get_app_version\n", "", "not_a_command"}) {
        // A refused name is reported by the return value alone. The callback must stay untouched,
        // so a caller that gets false has to deal with the request itself.
        bool answered = false;
        InvokeMessage message{name, "{}", "main", [&answered](Result<std::string>) { answered = true; }};
        EXPECT_FALSE(dispatch_command(core_, std::move(message))) << '"' << name << '"';
        EXPECT_FALSE(answered) << '"' << name << '"';
    }
}

TEST_F(DispatchTest, BodiesOfTheDispatcher) {
    // Answers are JSON text, which is why the version carries its own quotes. The literal has to
    // be changed together with the version the command reports.
    EXPECT_EQ(*invoke(core_, "get_app_version").answer, std::string("\"1.1.55\""));
#ifdef NDEBUG
    // The expected value follows the NDEBUG setting of this test's own build, so the test and the
    // application code have to be built in the same configuration.
    EXPECT_EQ(*invoke(core_, "is_development_build").answer, std::string("false"));
#else
    EXPECT_EQ(*invoke(core_, "is_development_build").answer, std::string("true"));
#endif
    // Cancelling answers null whether or not there is anything to stop.
    EXPECT_EQ(*invoke(core_, "cancel_sapi").answer, std::string("null"));
}

TEST_F(DispatchTest, SaveFightNeedsTheHistoryAndHandsTheRecordToIt) {
    // Three refusals, each one step further: no history is managed, then the record is an array,
    // then it is an object without the fields of a fight. The first one also starts with "invalid
    // args", although the arguments are fine.
    auto unmanaged = *invoke(core_, "save_fight", R"({"record":{}})").answer;
    EXPECT_EQ(unmanaged.error(), "invalid args `state` for command `save_fight`: state not managed");

    core_.manage(std::make_shared<history::FightHistory>());
    auto not_object = *invoke(core_, "save_fight", R"({"record":[]})").answer;
    EXPECT_EQ(not_object.error(), "invalid args `record` for command `save_fight`: member \"record\" is not an object");
    auto routed = *invoke(core_, "save_fight", R"({"record":{}})").answer;
    ASSERT_FALSE(routed);
    EXPECT_TRUE(routed.error().starts_with("invalid args `record` for command `save_fight`: ")) << routed.error();
}

// A fight read from a file never replaces a saved one, keeps no reference to
// a replay it does not bring, and is never uploaded by the start-up retry;
// a fight saved already (the same file again, or one exported from here)
// is refused, named as the pickers name it, and adds no row.
TEST_F(DispatchTest, ImportedFightNeverReplacesASavedOneAndIsNotUploaded) {
    auto history = history::open_fight_history(folder_.path());
    core_.manage(history);
    const int64_t now = common::current_time_ms();
    history::FightRecord own;
    // This id is used again by the imports below to force a clash with a fight that is already
    // saved.
    own.id = "auto_7_" + std::to_string(now);
    own.boss_name = "Own";
    own.start_time_ms = now;
    own.upload_status = "ok";
    auto captured = std::make_shared<replay::ReplayData>();
    captured->end_ms = now + 1000;
    // One event halfway through the second that the replay spans. It gives the own fight a replay,
    // whose survival is checked at the end.
    captured->events = {replay::DeathEvent{now + 500, 1}};
    own.captured_replay = captured;
    ASSERT_TRUE(history::save_fight_record(*history, own));
    // The exact bytes on disk, kept to show after the imports that the own fight's file was not
    // rewritten.
    const std::string own_file = common::read_file_bounded(history->folder() / (own.id + ".json"), 1 << 20).value();

    // Builds a complete save_fight payload that claims two things an import must lose: a pending
    // upload, and a replay file that does not come with it. Only the id and the boss name vary, so
    // two calls with equal arguments describe the same fight.
    const auto foreign = [&](const std::string& id, const std::string& boss = "Foreign") {
        return R"({"record":{"id":")" + id + R"(","bossName":")" + boss + R"(","targetId":-1,"startTimeMs":)" +
               std::to_string(now) + R"(,"durationMs":6,"totalDamage":7,"jobs":[],"isFinal":true,)"
               R"("uploadStatus":"pending","replay":{"version":1,"file":")" + id +
               R"(.replay.lz4","complete":true,"frames":0,"events":1},)"
               R"("details":{"targetId":1,"totalTargetDamage":0,"battleTime":0,"skills":[]},"actors":[]}})";
    };
    // The own fight as History exports it: the same fight, its replay and
    // upload status aside.
    const auto exported = *invoke(core_, "load_fight", R"({"id":")" + own.id + R"("})").answer;
    ASSERT_TRUE(exported) << exported.error();
    struct Case {
        std::string record;
        std::string saved_as;  // empty: refused as saved already
        std::string already;   // the fight it is
    };
    // The order matters, as each case meets what the earlier ones saved. The own id is taken, so
    // the first import becomes "_2"; the same content again is recognised as "_2" and refused;
    // another boss name makes it a different fight, and with "_2" taken it becomes "_3".
    const Case cases[] = {
        {foreign(own.id), own.id + "_2", ""},  // taken: a new id
        {foreign(own.id), "", own.id + "_2"},  // the same file again
        {foreign(own.id, "Other view"), own.id + "_3", ""},
        {foreign("fresh"), "fresh", ""},  // free: kept, still without the reference
        {foreign("fresh"), "", "fresh"},
        {R"({"record":)" + *exported + "}", "", own.id},
    };
    for (const Case& c : cases) {
        auto answer = *invoke(core_, "save_fight", c.record).answer;
        if (!c.already.empty()) {
            ASSERT_FALSE(answer) << *answer;
            // The error names the saved fight by its label, not by its id. For the second case
            // that is the "_2" copy, not the own fight whose id the file carries.
            EXPECT_EQ(answer.error(), fight_label(*history, c.already).value() + " is already saved");
            continue;
        }
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, "\"" + c.saved_as + "\"");
        auto stored = history::read_fight_record(*history, c.saved_as);
        ASSERT_TRUE(stored) << stored.error();
        // The returned id must lead to the imported fight. "Own" here would mean that the answer
        // points at the fight that was there before.
        EXPECT_NE(stored->boss_name, "Own");
        EXPECT_FALSE(stored->replay);
        // The file said "pending". Storing "off" is what keeps the import out of the retry
        // selection checked at the end.
        EXPECT_EQ(stored->upload_status, "off");
    }
    EXPECT_EQ(common::read_file_bounded(history->folder() / (own.id + ".json"), 1 << 20).value(), own_file);
    EXPECT_TRUE(history::read_fight_replay(*history, own.id));
    const auto index = history::list_fights(*history);
    // The own fight, "_2", "_3" and "fresh"; the three refused imports added no row.
    EXPECT_EQ(index.size(), 4u);
    // No entry may be selected: the own fight was saved as "ok" and the imports were stored as
    // "off", so one pass through this loop is already a failure.
    for (const auto& entry : services::select_pending_uploads(index, now)) {
        ADD_FAILURE() << entry.id << " would be uploaded by the start-up retry";
    }
}

// Imports waiting for a history lock that another process holds keep the
// one writer thread, not the pool that serves the pages' other commands:
// the history's list answers while they wait, and each import answers once
// its fight is written.
TEST_F(DispatchTest, HistoryWritesWaitingForAnotherProcessLeaveTheOtherCommandsFree) {
    auto history = history::open_fight_history(folder_.path());
    core_.manage(history);
    // The test takes the folder lock itself and so plays the other process. Until it is released,
    // no import can be written.
    auto held = common::FolderLock::try_acquire(history->folder());
    ASSERT_TRUE(held && held->held());

    // Shared with the replies, which may come after a failed check returns.
    struct Answers {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Result<std::string>> imports;
        std::optional<Result<std::string>> listed;
    };
    // Each callback holds its own shared pointer, so a late answer still finds the mutex and the
    // vectors after the test body has returned early.
    auto answers = std::make_shared<Answers>();
    constexpr size_t kImports = 6;  // more than the blocking pool's threads
    for (size_t i = 0; i < kImports; ++i) {
        // The ids run from queued0 to queued5, so no import is refused as saved already or
        // renamed, and six rows are expected at the end.
        const std::string record = R"({"record":{"id":"queued)" + std::to_string(i) +
                                   R"(","bossName":"A","targetId":-1,"startTimeMs":5,"durationMs":6,)"
                                   R"("totalDamage":7,"jobs":[],"details":{"targetId":1,"totalTargetDamage":0,)"
                                   R"("battleTime":0,"skills":[]},"actors":[]}})";
        ASSERT_TRUE(dispatch_command(core_, InvokeMessage{"save_fight", record, "main", [answers](Result<std::string> answer) {
                                                              std::lock_guard lock(answers->mutex);
                                                              answers->imports.push_back(std::move(answer));
                                                              answers->changed.notify_all();
                                                          }}));
    }
    // Asked for after the six imports. If those occupied the threads that serve this command, the
    // list would have to wait behind them.
    ASSERT_TRUE(dispatch_command(core_, InvokeMessage{"get_fight_history", "{}", "main", [answers](Result<std::string> answer) {
                                                          std::lock_guard lock(answers->mutex);
                                                          answers->listed = std::move(answer);
                                                          answers->changed.notify_all();
                                                      }}));
    {
        // Well within the imports' 20 s wait for the lock.
        std::unique_lock lock(answers->mutex);
        ASSERT_TRUE(answers->changed.wait_for(lock, std::chrono::seconds(10), [&] { return answers->listed.has_value(); }));
        // The empty list and the missing import answers belong together: the list was answered
        // while the lock still kept the imports from being written.
        EXPECT_EQ(*answers->listed, std::string("[]"));
        EXPECT_TRUE(answers->imports.empty());
    }
    // Lets the waiting writes go ahead. This has to happen within their own wait for the lock, or
    // they would fail instead of being saved.
    held.reset();
    std::unique_lock lock(answers->mutex);
    ASSERT_TRUE(answers->changed.wait_for(lock, std::chrono::seconds(30), [&] { return answers->imports.size() == kImports; }));
    for (const auto& answer : answers->imports) EXPECT_TRUE(answer) << answer.error();
    // Checked after the answers are in, so it shows that an import is already listed by the time
    // its caller hears of success.
    EXPECT_EQ(history::list_fights(*history).size(), kImports);
}

// One nesting bound for every command, applied while the arguments are
// parsed: a record nested 60,000 deep used to be written back as text by a
// recursive walk and end the process.
TEST_F(DispatchTest, ArgumentsNestNoDeeperThanTheSharedBound) {
    core_.manage(history::open_fight_history(folder_.path()));
    // Puts the given number of nested arrays into the record's "x" member. The brackets balance,
    // so the text is valid JSON and depth is what sets the cases apart.
    const auto deep_record = [](std::size_t arrays) {
        return R"({"record":{"id":"r2","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    };
    const std::string too_deep = "arrays and objects nest deeper than 64 levels";
    struct Case {
        const char* command;
        std::string payload;
        bool refused_for_depth;
    };
    // The payload and the record take two of the 64 levels.
    const Case cases[] = {
        {"export_fight_json", deep_record(60000), true},
        {"save_fight", deep_record(60000), true},
        {"export_fight_json", deep_record(63), true},
        {"export_fight_json", deep_record(62), false},
        {"mirror_setting_input", R"({"payload":)" + std::string(60000, '[') + std::string(60000, ']') + "}", true},
        {"update_settings", R"({"key":"k","value":1,"x":)" + std::string(70, '[') + std::string(70, ']') + "}", true},
    };
    // Each case is refused, but only those beyond the bound may name it. 62 arrays plus two levels
    // make 64 and pass the parser, so that record fails for other reasons; 63 make 65 and are
    // refused for depth. In the update_settings case the 70 arrays sit in a member the command
    // does not use, which shows that the bound covers the whole payload.
    for (const auto& c : cases) {
        auto answer = *invoke(core_, c.command, c.payload).answer;
        ASSERT_FALSE(answer) << c.command << " " << c.payload.size();
        EXPECT_EQ(answer.error().find(too_deep) != std::string::npos, c.refused_for_depth)
            << c.command << " " << c.payload.size() << ": " << answer.error();
    }
}

struct DecodeCase {
    const char* command;
    const char* payload;
    const char* error;  // nullptr: the arguments are accepted
};

TEST_F(DispatchTest, ArgumentsAreDecodedByKeyTypeAndWidth) {
    // Integers are judged by how they are written as well as by range: -2147483648 and 2147483647
    // pass, one step beyond fails, and 1.0 is refused although it is whole. Null counts as absent
    // for the optional actorIds and ttlMs but is an error for the required targetId. An empty
    // payload reads like an empty object, and unknown members are ignored, while a repeated one is
    // refused.
    const DecodeCase cases[] = {
        {"get_skill_details", "{}",
         "invalid args `targetId` for command `get_skill_details`: missing required key targetId"},
        {"get_skill_details", "",
         "invalid args `targetId` for command `get_skill_details`: missing required key targetId"},
        {"get_skill_details", R"({"targetId":"1"})",
         "invalid args `targetId` for command `get_skill_details`: member \"targetId\" is not a signed 32-bit integer"},
        {"get_skill_details", R"({"targetId":2147483648})",
         "invalid args `targetId` for command `get_skill_details`: member \"targetId\" is not a signed 32-bit integer"},
        {"get_skill_details", R"({"targetId":-2147483649})",
         "invalid args `targetId` for command `get_skill_details`: member \"targetId\" is not a signed 32-bit integer"},
        {"get_skill_details", R"({"targetId":1.5})",
         "invalid args `targetId` for command `get_skill_details`: member \"targetId\" is not a signed 32-bit integer"},
        {"get_skill_details", R"({"targetId":1.0})",
         "invalid args `targetId` for command `get_skill_details`: member \"targetId\" is not a signed 32-bit integer"},
        {"get_skill_details", R"({"targetId":null})",
         "invalid args `targetId` for command `get_skill_details`: member \"targetId\" is not a signed 32-bit integer"},
        {"get_skill_details", R"({"targetId":-2147483648})", nullptr},
        {"get_skill_details", R"({"targetId":2147483647,"actorIds":null})", nullptr},
        {"get_skill_details", R"({"targetId":1,"actorIds":[]})", nullptr},
        {"get_skill_details", R"({"targetId":1,"actorIds":[1,"2"]})",
         "invalid args `actorIds` for command `get_skill_details`: element 1 of member \"actorIds\" is not a signed "
         "32-bit integer"},
        {"get_skill_details", R"({"targetId":1,"actorIds":[3000000000]})",
         "invalid args `actorIds` for command `get_skill_details`: element 0 of member \"actorIds\" is not a signed "
         "32-bit integer"},
        {"get_skill_details", R"({"targetId":1,"actorIds":{}})",
         "invalid args `actorIds` for command `get_skill_details`: member \"actorIds\" is not an array of signed "
         "32-bit integers"},
        // Of two bad arguments the first declared one is reported.
        {"get_personal_skill_details", R"({"actorId":"y","targetIds":"x"})",
         "invalid args `targetIds` for command `get_personal_skill_details`: member \"targetIds\" is not an array of "
         "signed 32-bit integers"},
        {"bind_local_actor_id", R"({"actorId":4294967296})", nullptr},
        {"bind_local_actor_id", R"({"actorId":9223372036854775808})",
         "invalid args `actorId` for command `bind_local_actor_id`: member \"actorId\" is not a signed 64-bit integer"},
        {"push_notify_toast", R"({"text":"a","tone":"b","ttlMs":null})", nullptr},
        {"push_notify_toast", R"({"text":"a","tone":"b"})", nullptr},
        {"push_notify_toast", R"({"text":"a","tone":"b","ttlMs":0.5})",
         "invalid args `ttlMs` for command `push_notify_toast`: member \"ttlMs\" is not a signed 64-bit integer"},
        {"set_boss_adds_enabled", R"({"enabled":"true"})",
         "invalid args `enabled` for command `set_boss_adds_enabled`: member \"enabled\" is not a boolean"},
        {"set_boss_adds_enabled", R"({"enabled":1})",
         "invalid args `enabled` for command `set_boss_adds_enabled`: member \"enabled\" is not a boolean"},
        {"fit_tool_widget", R"({"height":300})", nullptr},
        {"fit_tool_widget", R"({"height":"300"})",
         "invalid args `height` for command `fit_tool_widget`: member \"height\" is not a number"},
        {"mirror_setting_input", R"({"payload":null})", nullptr},
        {"mirror_setting_input", "{}",
         "invalid args `payload` for command `mirror_setting_input`: missing required key payload"},
        {"set_obs_display", "{}",
         "invalid args `display` for command `set_obs_display`: missing required key display"},
        {"get_fight_run_stats", R"({"ids":["a",1]})",
         "invalid args `ids` for command `get_fight_run_stats`: element 1 of member \"ids\" is not a string"},
        {"update_settings", R"({"key":"k","value":"v","extra":[1]})", nullptr},
        {"update_settings", "[1]",
         "invalid args `key` for command `update_settings`: the arguments are not a JSON object"},
        {"update_settings", R"({"key":"k","key":"v","value":"v"})",
         "invalid args `key` for command `update_settings`: duplicate member \"key\""},
        // A command without arguments never looks at the payload.
        {"reset_combat", "not json", nullptr},
    };
    for (const auto& c : cases) {
        auto invoked = invoke(core_, c.command, c.payload);
        // Stops here if the name is not known, because the next line reads the answer without
        // checking that there is one.
        ASSERT_TRUE(invoked.dispatched) << c.command;
        const auto& answer = *invoked.answer;
        // Refusals are compared word for word, so a change to a decoder message needs the matching
        // rows above changed. For accepted rows a failure in the body is allowed, and the one
        // about missing state has to be let through by its ending, since it begins with "invalid
        // args" as well.
        if (c.error) {
            ASSERT_FALSE(answer) << c.command << " " << c.payload;
            EXPECT_EQ(answer.error(), c.error) << c.payload;
        } else if (!answer) {
            // Decoding passed; a body may still miss the state this core lacks.
            EXPECT_TRUE(!answer.error().starts_with("invalid args") || answer.error().ends_with("state not managed"))
                << c.payload << ": " << answer.error();
        }
    }
}

TEST(RunModes, SyncBodiesAnswerOnTheCallingThreadBeforeReturning) {
    TempFolder folder;
    HeadlessApp core(folder.path());
    Replies replies;
    std::thread::id body_thread;
    CommandSpec spec{"probe", RunMode::Sync, {required_arg("n", ArgType::Int32)},
                     [&body_thread](const CommandCall& call) -> Result<std::string> {
                         body_thread = std::this_thread::get_id();
                         return std::to_string(call.args.get<int32_t>("n") + 1);
                     }};
    // No gate is waited for: a Sync command must have answered when run_command returns, so the
    // results are read straight away and without the lock. The body turns 41 into 42, which shows
    // that the decoded argument reached it.
    run_command(core, spec, message_to(replies, R"({"n":41})"));
    ASSERT_EQ(replies.answers.size(), 1u);
    EXPECT_EQ(replies.answers[0], std::string("42"));
    EXPECT_EQ(body_thread, std::this_thread::get_id());
    EXPECT_EQ(replies.threads[0], std::this_thread::get_id());
}

TEST(RunModes, AsyncBodiesRunLaterOnAnotherThreadAndSeveralAtOnce) {
    TempFolder folder;
    HeadlessApp core(folder.path());
    Gate release;
    std::atomic<int> started{0};
    Gate both_started;
    CommandSpec spec{"probe", RunMode::Async, {}, [&](const CommandCall&) -> Result<std::string> {
                         // fetch_add returns the count before the addition, so the second body to
                         // start sees 1 + 1 == 2 and opens the gate for both.
                         if (started.fetch_add(1) + 1 == 2) both_started.open();
                         // Each body waits for the other one: serial bodies would never finish.
                         if (!both_started.wait() || !release.wait()) return fail("timed out");
                         return std::string("true");
                     }};
    // Separate collectors, one for each call, so that each has its own gate and the test can wait
    // for both answers.
    Replies first;
    Replies second;
    run_command(core, spec, message_to(first));
    run_command(core, spec, message_to(second));
    {
        std::lock_guard lock(first.mutex);
        // Neither body can finish before release is opened, so an answer found here would have
        // been given without the body's result.
        EXPECT_TRUE(first.answers.empty());
    }
    release.open();
    ASSERT_TRUE(first.first.wait());
    ASSERT_TRUE(second.first.wait());
    std::lock_guard lock(first.mutex);
    EXPECT_EQ(first.answers[0], std::string("true"));
    EXPECT_NE(first.threads[0], std::this_thread::get_id());
}

// A window opened or closed by a click waits neither for the blocking
// pool's long jobs (web services, saves) nor for another click's command
// to begin: with every pool thread busy, twenty such commands run one at a
// time in the order they were asked for.
TEST(RunModes, OrderedBodiesRunOneAtATimeInTheirOrderWhileTheBlockingPoolIsBusy) {
    TempFolder folder;
    HeadlessApp core(folder.path());
    Gate pool_free;
    std::atomic<int> blocked{0};
    for (int i = 0; i < 8; ++i) {
        // Occupies the blocking pool: the jobs sit in the gate's wait until the test opens it, and
        // more of them are started than the pool has threads.
        core.runtime().spawn_blocking([&] {
            blocked.fetch_add(1);
            (void)pool_free.wait();
        });
    }
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    CommandSpec spec{"probe", RunMode::Ordered, {required_arg("n", ArgType::Int32)},
                     [&](const CommandCall& call) -> Result<std::string> {
                         const int now = running.fetch_add(1) + 1;
                         int seen = most.load();
                         // Raises most to now unless it is already that high. When the exchange
                         // fails, seen is reloaded with the current value, so the loop ends as
                         // soon as another body has stored an equal or larger count.
                         while (now > seen && !most.compare_exchange_weak(seen, now)) {
                         }
                         // Keeps the body running for a moment, so that bodies run side by side
                         // would overlap and push most above 1.
                         std::this_thread::sleep_for(std::chrono::milliseconds(2));
                         {
                             std::lock_guard lock(mutex);
                             order.push_back(call.args.get<int32_t>("n"));
                         }
                         running.fetch_sub(1);
                         return std::string("null");
                     }};
    std::vector<std::unique_ptr<Replies>> replies;
    for (int n = 0; n < 20; ++n) {
        // Held by pointer because the callback refers to the object: the vector may move its
        // elements as it grows, but the Replies must stay where they are, and their mutex cannot
        // be moved anyway.
        replies.push_back(std::make_unique<Replies>());
        run_command(core, spec, message_to(*replies.back(), "{\"n\":" + std::to_string(n) + "}"));
    }
    for (auto& reply : replies) ASSERT_TRUE(reply->first.wait());
    // One at a time is checked here and the order below. Both are needed, since bodies run singly
    // could still be taken out of turn.
    EXPECT_EQ(most.load(), 1);
    std::vector<int> asked(20);
    std::iota(asked.begin(), asked.end(), 0);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, asked);
    }
    // Opened only once the twenty replies are in and checked. Opened earlier, it would free pool
    // threads and the test would no longer show that ordered commands do without them.
    pool_free.open();
}

TEST(RunModes, AThrowingBodyIsAnsweredOnceWithAnError) {
    for (RunMode mode : {RunMode::Sync, RunMode::Async, RunMode::Write, RunMode::Ordered}) {
        // Declared outside the inner scope so that it outlives the core. An extra answer given
        // during shutdown would still be recorded and then show up in the count.
        Replies replies;
        {
            TempFolder folder;
            HeadlessApp core(folder.path());
            CommandSpec spec{"probe", mode, {}, [](const CommandCall&) -> Result<std::string> {
                                 throw std::runtime_error("boom");
                             }};
            run_command(core, spec, message_to(replies));
            // Waits for the answer before the core goes away, so that what is tested is the thrown
            // error and not a task dropped at shutdown.
            ASSERT_TRUE(replies.first.wait());
        }  // the run time is gone: nothing can answer any more
        ASSERT_EQ(replies.answers.size(), 1u);
        // The text of the exception is passed on after the command's name, in the same form for
        // the four modes.
        EXPECT_EQ(replies.answers[0].error(), "Command `probe` failed: boom");
    }
}

TEST(RunModes, ATaskThatNeverRunsIsStillAnsweredOnce) {
    Replies replies;
    {
        TempFolder folder;
        HeadlessApp core(folder.path());
        // Shut down before the command is handed over, so its body gets no thread to run on. The
        // caller must still hear back instead of waiting for ever.
        core.runtime().shutdown();
        CommandSpec spec{"probe", RunMode::Async, {}, [](const CommandCall&) -> Result<std::string> {
                             return std::string("null");
                         }};
        run_command(core, spec, message_to(replies));
    }
    // No gate is needed: the answer has to be there by the time the core is destroyed. The body
    // would have said "null", so the error below also shows that it did not run.
    ASSERT_EQ(replies.answers.size(), 1u);
    EXPECT_EQ(replies.answers[0].error(), "Command `probe` ended without an answer");
}

TEST(RunModes, AnAsyncArgumentErrorIsAnsweredFromTheTask) {
    TempFolder folder;
    HeadlessApp core(folder.path());
    Replies replies;
    CommandSpec spec{"probe", RunMode::Async, {required_arg("id", ArgType::String)},
                     [](const CommandCall&) -> Result<std::string> { return std::string("null"); }};
    // The argument is declared as a string and gets the number 5, so decoding fails and the body
    // is not reached.
    run_command(core, spec, message_to(replies, R"({"id":5})"));
    ASSERT_TRUE(replies.first.wait());
    std::lock_guard lock(replies.mutex);
    EXPECT_EQ(replies.answers[0].error(), "invalid args `id` for command `probe`: member \"id\" is not a string");
    // The refusal comes from another thread than the caller's: for an Async command even a
    // decoding error is delivered from the task, and a callback must be ready for that.
    EXPECT_NE(replies.threads[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace app
