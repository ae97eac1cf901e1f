/*
 * Runs setup_app and build_app_state against a temporary folder tree and checks the assembled
 * state, the order of the construction steps and the effect of single settings. The Setup fixture
 * passes recording fakes in through SetupOptions; each fake adds an entry to calls_, and several
 * keep what they made or received, so a test can compare the finished state with the fixture's
 * members. Settings and reference files have to be written before setup runs, because it reads
 * them from disk. The working directory and the trace switches belong to the process, so TearDown
 * resets them. Two later tests replace the fakes, one with no services and one with the program's
 * own.
 */
#include "app/setup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "analysis/dps_calculator.h"
#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/boss_skill_names.h"
#include "logging/startup_fixture.h"
#include "capture/combat_port_detector.h"
#include "capture/ping_tracker.h"
#include "common/json.h"
#include "common/panic_hook.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "history/fight_history.h"
#include "i18n/lookup.h"
#include "logging/packet_recorder.h"
#include "store/caches.h"
#include "store/identities.h"
#include "store/registry.h"
#include "store/field_boss_timers.h"
#include "test_paths.h"

namespace app {
namespace {

using namespace startup_test;

// The application handle without windows.
class TestApp final : public AppHandle {
public:
    void emit(std::string_view, std::string_view) override {}
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
    // Runs the job at once on the calling thread, so whatever setup posts to the main thread has
    // finished when post_main returns.
    void post_main(std::function<void()> job) override { job(); }
    void exit(int) override {}
    common::Runtime& runtime() override { return runtime_; }

private:
    common::Runtime runtime_{1, 1};
};

// Stand-ins for the values other modules own: only their identity matters.
template <typename T>
std::shared_ptr<T> token() {
    // The aliasing constructor shares ownership of the int but reports its address as a T pointer.
    // The result is non-null and differs from any other live token, which is enough for comparing
    // identity. It must not be dereferenced, because no T lives there, and releasing it destroys
    // the int without running a T destructor.
    auto holder = std::make_shared<int>(0);
    return std::shared_ptr<T>(holder, reinterpret_cast<T*>(holder.get()));
}

class Setup : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fresh_folder("setup");
        // Saved before the change below so that TearDown can return to it; later tests in the same
        // process would otherwise start inside this test's folder.
        previous_cwd_ = fs::current_path();
        fs::current_path(root_);  // no "data" or "../data" here
        data_ = root_ / "user" / "movrix-dps-meter";
        resource_ = root_ / "bin";
        fs::create_directories(resource_);
        services_ = fake_services();
    }
    void TearDown() override {
        // The switches are held outside the fixture, so a category that one test turned on would
        // still be on in the next.
        for (const char* category : {"npc", "boss", "damage", "packets", "network"}) {
            logging::enable_trace_category(category, false);
        }
        fs::current_path(previous_cwd_);
    }

    void write_reference_data() {
        const auto ref = resource_ / "data";
        write_file(ref / "i18n" / "skills" / "en.json", R"({"1": "Slash"})");
        write_file(ref / "i18n" / "skills" / "ko.json", R"({"1": "베기"})");
        // NPC names exist only in English here. The first test sets the language to ko and still
        // expects one NPC name, so the table has to fill from English when the chosen language has
        // no file.
        write_file(ref / "i18n" / "npcs" / "en.json", R"({"5": "Rat"})");
        // The repeated 5 shows that duplicates collapse: three entries become the set {5, 7}, and
        // the log line counts 2 IDs.
        write_file(ref / "dot_skill_ids.json", "[5, 5, 7]");
        write_file(ref / "heal_skill_families.json", R"({"heal": [1], "damage": [2, 3]})");
    }

    void write_settings(const std::map<std::string, std::string>& values) {
        // Starting from an explicit object makes an empty map write {} and not null. Values are
        // stored as JSON strings, booleans included, so "true" reaches setup as text.
        common::json::Json object = common::json::Json::object();
        for (const auto& [k, v] : values) object[k] = v;
        write_file(data_ / "settings.json", object.dump(2));
    }

    SetupOptions options() const { return SetupOptions{data_, resource_, services_}; }

    // The lambdas reach the fixture through this, so they may be called only while it lives. They
    // read data_, store_ and npc_names_ at the time of the call, which lets one fake check what an
    // earlier one created.
    StartupServices fake_services() {
        StartupServices s;
        s.new_npc_name_table = [this](const std::set<int32_t>& codes) {
            calls_.push_back("new_npc_name_table");
            field_boss_codes_ = codes;
            // Keeps the pointer it returns, so replace_npc_names can check that it is given this
            // very table and the tests can find it again in the state.
            return npc_names_ = token<store::NpcNameTable>();
        };
        s.replace_npc_names = [this](store::NpcNameTable& table, i18n::NpcNames names) {
            calls_.push_back("replace_npc_names");
            // Only the address is compared, since the reference comes from a token with no table
            // behind it.
            EXPECT_EQ(&table, npc_names_.get());
            npc_count_ = names.size();
        };
        s.new_data_storage = [this] {
            calls_.push_back("new_data_storage");
            return store_ = token<store::StoreLock>();
        };
        s.load_disk_caches = [this](store::StoreLock& store, const fs::path& folder) {
            calls_.push_back("load_disk_caches");
            EXPECT_EQ(&store, store_.get());
            EXPECT_EQ(folder, data_);
        };
        s.replace_skill_families = [this](store::StoreLock&, const SkillFamilies& families) {
            calls_.push_back("replace_skill_families");
            families_ = families;
        };
        s.record_region = [this](store::StoreLock&, const std::string& region) {
            calls_.push_back("record_region " + region);
        };
        s.new_ping_tracker = [this] {
            calls_.push_back("new_ping_tracker");
            return token<capture::PingTracker>();
        };
        s.new_port_detector = [this] {
            calls_.push_back("new_port_detector");
            return token<capture::CombatPortDetector>();
        };
        s.open_fight_history = [this](const fs::path& folder) {
            calls_.push_back("open_fight_history");
            EXPECT_EQ(folder, data_);
            // A store on no folder: the hand-over watches its changes.
            return std::make_shared<history::FightHistory>();
        };
        return s;
    }

    fs::path root_, data_, resource_, previous_cwd_;
    StartupServices services_;
    // One entry for each fake called, in order. record_region adds the region code to its entry,
    // so the argument is compared along with the position.
    std::vector<std::string> calls_;
    std::set<int32_t> field_boss_codes_;
    std::shared_ptr<store::NpcNameTable> npc_names_;
    std::shared_ptr<store::StoreLock> store_;
    size_t npc_count_ = 0;
    SkillFamilies families_;
};

TEST_F(Setup, BuildsTheStateOnceAndHandsItToTheApplication) {
    write_reference_data();
    // The region is padded and in lower case on purpose: it has to arrive as EU both in the
    // calculator and in record_region.
    write_settings({{"vavUzuve.language", "ko"},
                    {"vavUzuve.region", " eu "},
                    {"vavUzuve.showPhantomEntities", "true"}});
    TestApp app;
    auto first = setup_app(app, options());
    ASSERT_TRUE(first);
    const auto state = app.state<AppState>();
    ASSERT_TRUE(state);
    // The returned hand-over, the lookup by type and app_state must all lead to the same object,
    // not to equal copies.
    EXPECT_EQ(state, first->state);
    EXPECT_EQ(app_state(app), state);

    EXPECT_EQ(state->data_folder, data_);
    EXPECT_EQ(state->reference_data_folder, resource_ / "data");
    EXPECT_EQ(first->dot_skill_ids, (DotSkillSet{5, 7}));
    EXPECT_EQ(families_.heal, (std::unordered_set<uint32_t>{1}));
    EXPECT_EQ(families_.damage, (std::unordered_set<uint32_t>{2, 3}));
    // The fixture writes no such codes, so the 85 comes from the program. The same number stands
    // in the log milestones and in the test of the program's own services, and has to change with
    // it there.
    EXPECT_EQ(field_boss_codes_.size(), 85u);
    EXPECT_EQ(state->language_tables->skill_names->names.at(1), "베기");
    EXPECT_EQ(npc_count_, 1u);
    EXPECT_EQ(state->store, store_);
    EXPECT_EQ(state->npc_names, npc_names_);
    EXPECT_TRUE(state->ping && state->port_detector && state->history && state->web_client);
    ASSERT_TRUE(state->settings);
    EXPECT_EQ(state->settings->get_setting("vavUzuve.language"), "ko");
    // Commands find the shared members by type.
    EXPECT_EQ(app.state<config::Settings>(), state->settings);
    EXPECT_EQ(app.state<history::FightHistory>(), state->history);
    EXPECT_EQ(app.state<store::StoreLock>(), state->store);
    EXPECT_EQ(app.state<capture::PingTracker>(), state->ping);
    EXPECT_EQ(app.state<capture::CombatPortDetector>(), state->port_detector);

    const auto& calculator = *state->calculator.value;
    // These four checks compare pointers: the calculator has to share the state's objects, and a
    // separate copy with equal contents would fail.
    EXPECT_EQ(calculator.store, state->store);
    EXPECT_EQ(calculator.language_tables, state->language_tables);
    EXPECT_EQ(calculator.npc_names, state->npc_names);
    EXPECT_EQ(calculator.ping, state->ping);
    // None of the settings written above concerns these modes, so 4 and 5 are what the calculator
    // holds when nothing is configured.
    EXPECT_EQ(calculator.override_mode, 4);
    EXPECT_EQ(calculator.chosen_mode, 5u);
    EXPECT_EQ(calculator.show_phantom_entities, 1);
    EXPECT_EQ(calculator.region, "EU");

    // The snapshot starts as the text of an empty JSON object, so a reader gets valid JSON before
    // any fight has been published.
    EXPECT_EQ(*state->obs.snapshot->copy(), "{}");
    EXPECT_FALSE(state->obs.server);
    EXPECT_EQ(state->obs.display, (publish::Display{"rdps", "gs", 8, false, true, 36}));
    EXPECT_FALSE(state->pvp_mode.load());
    EXPECT_TRUE(state->assist_content_panels.value.empty());
    EXPECT_TRUE(state->assist_drag_starts.value.empty());
    ASSERT_TRUE(state->boss_names);
    EXPECT_EQ(state->boss_names->path, data_ / "boss_skill_names.json");
    {
        // The timers are one shared object for the process, so both fields are read under its
        // mutex.
        std::lock_guard lock(store::field_boss_timers_mutex());
        EXPECT_EQ(store::field_boss_timers().data_folder, data_);
        EXPECT_EQ(store::field_boss_timers().timer_opcode, 401);
    }

    const std::vector<std::string> expected_calls = {
        "new_npc_name_table", "replace_npc_names", "new_data_storage", "load_disk_caches",
        "replace_skill_families", "new_ping_tracker", "new_port_detector", "record_region EU",
        "open_fight_history",
    };
    // Compares order and count together: the store has to exist before caches and skill families
    // go into it, and a call added, dropped or repeated fails. It stands before the second run so
    // that only the first one is measured.
    EXPECT_EQ(calls_, expected_calls);

    // Built once: a second run keeps the managed state.
    auto second = setup_app(app, options());
    ASSERT_TRUE(second);
    EXPECT_EQ(app.state<AppState>(), state);
    EXPECT_EQ(second->state, state);
}

TEST_F(Setup, TheOrderOfTheStepsShowsInTheDebugLog) {
    write_reference_data();
    // Created before setup_app so that the earliest milestones are captured too.
    LogCapture log(root_);
    // Debug logging on from the settings, into the folder already in use.
    write_settings({{"vavUzuve.debugLoggingEnabled", "true"}, {"vavUzuve.debugLogDir", (root_ / "log").string()}});
    TestApp app;
    ASSERT_TRUE(setup_app(app, options()));

    const std::vector<std::string> milestones = {
        "[SETUP] data folder ",
        "[SETUP] panic hook installed",
        "[SETUP] name tables created, 85 field-boss codes",
        "[SETUP] reference data ",
        "Loaded 2 DOT skill IDs",
        "Loaded skill families: 1 heal, 2 damage",
        "Loaded skills (en) from ",
        "[SETUP] language tables loaded",
        "[SETUP] combat store created",
        "[SETUP] field-boss timers loaded",
        "[SETUP] artifact siege cache loaded",
        "[SETUP] ping tracker, port detector and calculator created",
        "[SETUP] settings applied",
        "[BOSS_NAMES] cache: 0 moves (never fetched)",
        "[SETUP] fight history opened",
        "[SETUP] application state assembled",
        "[SETUP] application state handed to the shell",
    };
    const auto lines = log.lines();
    size_t at = 0;
    for (const auto& milestone : milestones) {
        auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                               [&](const std::string& line) { return line.find(milestone) != std::string::npos; });
        ASSERT_NE(it, lines.end()) << "missing or out of order: " << milestone;
        at = static_cast<size_t>(it - lines.begin()) + 1;
    }
    // The loop above accepts a match anywhere in a line; this pins the whole line, with its level
    // and target, and that it is written once.
    const auto boss_line = log.matching("[BOSS_NAMES] cache:");
    ASSERT_EQ(boss_line.size(), 1u);
    EXPECT_EQ(boss_line[0], "INFO boss_names - [BOSS_NAMES] cache: 0 moves (never fetched)");

    auto settings = app_state(app)->settings;
    EXPECT_EQ(settings->get_setting("vavUzuve.debugLoggingEnabled"), "true");
    EXPECT_EQ(settings->get_setting("vavUzuve.debugLogDir"), (root_ / "log").string());
}

TEST_F(Setup, OnlyAnExactTrueSwitchesATraceCategoryOn) {
    // Each rejected value breaks the exact match in its own way: capitals, a leading space, or a
    // number. Unlike the region, which is trimmed and upper-cased, these values are compared as
    // written.
    write_settings({{"vavUzuve.trace.packets", "True"},
                    {"vavUzuve.trace.damage", " true"},
                    {"vavUzuve.trace.boss", "true"},
                    {"vavUzuve.trace.network", "1"},
                    {"vavUzuve.trace.npc", "TRUE"}});
    TestApp app;
    ASSERT_TRUE(setup_app(app, options()));
    EXPECT_TRUE(logging::trace_category_on(logging::TraceCategory::Boss));
    EXPECT_FALSE(logging::trace_category_on(logging::TraceCategory::Packets));
    EXPECT_FALSE(logging::trace_category_on(logging::TraceCategory::Damage));
    EXPECT_FALSE(logging::trace_category_on(logging::TraceCategory::Network));
    EXPECT_FALSE(logging::trace_category_on(logging::TraceCategory::Npc));
}

TEST_F(Setup, RecordingStartsWhenTheSettingsAskForIt) {
    write_settings({{"vavUzuve.saveRawPackets", "true"}});
    TestApp app;
    ASSERT_TRUE(setup_app(app, options()));
    EXPECT_TRUE(logging::packet_recording_active());
    auto summary = logging::recording_summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->path.parent_path(), data_);
    EXPECT_EQ(app_state(app)->settings->get_setting("vavUzuve.saveRawPackets"), "true");
    // Recording is held outside the fixture and TearDown does not stop it, so the test ends it
    // here, before other tests run.
    ASSERT_TRUE(logging::set_packet_recording(false, data_));
}

TEST_F(Setup, RegionIsSetOnlyForAKnownCode) {
    struct Case {
        // An absent value means the key is not written at all, which differs from writing an empty
        // string.
        std::optional<std::string> setting;
        std::optional<std::string> region;
    };
    // " eu " is trimmed and upper-cased to EU, and "naw" becomes NAW. "Europe" is no known code,
    // so it leaves the region unset, just as a missing key does.
    const Case cases[] = {{" eu ", "EU"}, {"naw", "NAW"}, {"Europe", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("<absent>"));
        std::map<std::string, std::string> values;
        if (c.setting) values["vavUzuve.region"] = *c.setting;
        write_settings(values);
        // Setup runs once for each case, so an earlier case's record_region entry must not be
        // found by this one.
        calls_.clear();
        // Calls build_app_state directly because a fresh state is needed each time; setup_app
        // would keep the state its handle already manages.
        auto handoff = build_app_state(options());
        EXPECT_EQ(handoff.state->calculator.value->region, c.region);
        const bool recorded = std::find(calls_.begin(), calls_.end(), "record_region " + c.region.value_or("")) !=
                              calls_.end();
        EXPECT_EQ(recorded, c.region.has_value());
    }
}

// No folder beside the program nor in the working folder: the tables come
// from the copy built into the program, as from the source tree's data/.
TEST_F(Setup, WithoutAReferenceFolderTheBuiltInCopyFillsTheTables) {
    // An installed copy would be picked up in place of the built-in one, and the checks below
    // would no longer test what they are meant to.
    if (fs::exists("/usr/share/movrix-dps-meter/i18n/skills")) GTEST_SKIP() << "installed reference data";
    LogCapture log(root_);
    TestApp app;
    ASSERT_TRUE(setup_app(app, options()));
    auto state = app_state(app);
    ASSERT_TRUE(state->reference_data_folder);
    // The source is present but has no folder on disk, which is how the built-in copy differs from
    // a reference folder.
    EXPECT_FALSE(state->reference_data_folder->folder());
    EXPECT_TRUE(log.matching("Failed to find data directory!").empty());

    const auto shipped = fs::path(test_paths::folder_dir()) / ".." / ".." / "data";
    i18n::NameTables tables;
    size_t shipped_npcs = 0;
    // Loads the source tree's files directly as the yardstick. English is right because the test
    // writes no language setting. The callback keeps only the number of names, the same figure the
    // fake stores in npc_count_.
    i18n::load_language_tables(tables, [&](i18n::NpcNames names) { shipped_npcs = names.size(); }, shipped, "en");
    EXPECT_FALSE(tables.skill_names->names.empty());
    EXPECT_EQ(state->language_tables->skill_names->names, tables.skill_names->names);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "replace_npc_names"), 1);
    EXPECT_GT(shipped_npcs, 0u);
    EXPECT_EQ(npc_count_, shipped_npcs);
    EXPECT_EQ(families_.heal, load_skill_families(shipped).heal);
    EXPECT_EQ(log.matching("Loaded NPCs (en) from data/i18n/npcs/en.json (built in)").size(), 1u);
}

// The icon cache is one of the folders the program writes: temporary files
// of writes killed before their rename go once they are a minute old.
TEST_F(Setup, StaleTemporaryFilesOfTheIconCacheGo) {
    const auto cache = data_ / "icon_cache";
    write_file(cache / "skill_1.png", "icon");
    const auto put = [&](const char* name, int age_seconds) {
        write_file(cache / name, "partial");
        timespec times[2]{};
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        // Moves the access time back and copies it to the modification time, so the file looks
        // age_seconds old by either one.
        times[0].tv_sec -= age_seconds;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, (cache / name).c_str(), times, 0), 0);
    };
    // At 120 seconds the first file is past the minute and goes; at 2 seconds the second may
    // belong to a write still under way and stays. The finished icon has no temporary suffix, so
    // it stays too.
    put("skill_1.png.tmp-Ab12cZ", 120);
    put("skill_2.png.tmp-Young1", 2);
    TestApp app;
    ASSERT_TRUE(setup_app(app, options()));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"skill_1.png", "skill_2.png.tmp-Young1"}));
}

TEST_F(Setup, RunsWithoutTheNeighbourServices) {
    TestApp app;
    // The empty braces replace the services with ones that hold no functions. The store then stays
    // null, while setup still builds the parts it makes itself.
    auto handoff = setup_app(app, SetupOptions{data_, resource_, {}});
    ASSERT_TRUE(handoff);
    auto state = app_state(app);
    EXPECT_FALSE(state->store);
    EXPECT_TRUE(state->settings && state->language_tables && state->web_client && state->calculator.value);
}

TEST_F(Setup, WiresTheProgramsOwnServices) {
    write_reference_data();
    write_settings({{"vavUzuve.region", "kr"}});
    TestApp app;
    // The services member is left untouched here, unlike the empty braces in the test above, so
    // its default brings in the program's own services.
    SetupOptions wired;
    wired.data_folder = data_;
    wired.resource_folder = resource_;
    ASSERT_TRUE(setup_app(app, wired));
    auto state = app_state(app);
    ASSERT_TRUE(state->store && state->npc_names && state->ping && state->port_detector && state->history);
    EXPECT_EQ(state->calculator.value->region, "KR");
    {
        // These are real objects and not tokens, so the store's data may be read, under its mutex
        // in shared mode. The counts follow the reference file: heal [1] gives 1, damage [2, 3]
        // gives 2.
        std::shared_lock lock(state->store->mutex);
        EXPECT_EQ(state->store->data.heal_skill_families.size(), 1u);
        EXPECT_EQ(state->store->data.damage_skill_families.size(), 2u);
    }
    EXPECT_EQ(state->npc_names->field_boss_codes.size(), 85u);
    EXPECT_EQ(store::npc_name_of(*state->npc_names, 5), "Rat");
    // The real history keeps its files in a subfolder of the data folder, and setup has to create
    // it.
    EXPECT_EQ(state->history->folder(), data_ / "history");
    EXPECT_TRUE(fs::is_directory(data_ / "history"));
}

TEST(AppStateLookup, BeforeTheHandOverIsAProgrammingError) {
    TestApp app;
    // The lookup panics instead of returning null, so callers need no check but must not run
    // before setup_app has handed the state over.
    EXPECT_THROW(app_state(app), common::Panic);
}

}  // namespace
}  // namespace app
