/*
 * Checks the speech service's rules by handing it an engine that records calls instead of making
 * sound. The service runs the engine on a worker that takes commands from a bounded channel and
 * answers them; the recorded calls sit in a log shared by test and engine. Some tests also pass
 * their own function for starting the worker, which fails or never runs it, to reach the start and
 * channel errors. The last test drives espeak-ng itself.
 */
#include "desktop/speech.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "logging/logger.h"

namespace desktop {
namespace {

// An engine that records what it is asked, for the worker's rules.
struct EngineLog {
    // The engine writes from the worker's thread. Tests that read the fields directly do so after
    // the service has answered.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<Utterance> spoken;
    // Counted apart from the calls, so a start does not appear in the expected call lists.
    int starts = 0;

    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy made while the lock is still held.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// The service owns the engine through a unique_ptr; the shared log lets the test see what was
// recorded.
class RecordingEngine final : public SpeechEngine {
public:
    RecordingEngine(std::shared_ptr<EngineLog> log, Status start_result) : log_(std::move(log)), start_(start_result) {}
    Status start() override {
        std::lock_guard lock(log_->mutex);
        ++log_->starts;
        return start_;
    }
    Result<std::vector<EngineVoice>> voices() override {
        log_->add("voices");
        // The second voice has an empty id, which the service is expected to leave out of its
        // list.
        return std::vector<EngineVoice>{{"gmw/en", "English"}, {"", "nameless"}, {"roa/fr", "French"}};
    }
    void cancel() override { log_->add("cancel"); }
    Status speak(const Utterance& utterance) override {
        // add() takes the mutex itself and the mutex is not recursive, so the lock below must come
        // after this call.
        log_->add("speak");
        std::lock_guard lock(log_->mutex);
        log_->spoken.push_back(utterance);
        return {};
    }

private:
    std::shared_ptr<EngineLog> log_;
    Status start_;
};

// The factory holds its own copies, and each engine it makes writes to the same log.
SpeechService::EngineFactory recording(std::shared_ptr<EngineLog> log, Status start_result = {}) {
    return [log, start_result] { return std::make_unique<RecordingEngine>(log, start_result); };
}

TEST(SpeechSteps, FollowThePageScaleWithHalvesAwayFromZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        int step;
    };
    // Values outside 0.5 to 2 are clamped to steps -5 and 5, and NaN gives the neutral step 0.
    for (auto [value, step] : {Case{0.25, -5}, Case{0.5, -5}, Case{0.7, -3}, Case{1, 0}, Case{1.5, 3}, Case{2, 5},
                               Case{4, 5}, Case{nan, 0}}) {
        EXPECT_EQ(rate_step(value), step) << value;
    }
    // The pitch range is lopsided, -5 to 10. The values fit ten steps per unit: 1.25 is 2.5 steps
    // up and rounds to 3.
    for (auto [value, step] : {Case{0.5, -5}, Case{0.8, -2}, Case{1, 0}, Case{1.25, 3}, Case{1.55, 6}, Case{2, 10},
                               Case{3, 10}, Case{nan, 0}}) {
        EXPECT_EQ(pitch_step(value), step) << value;
    }
    // 0.125 is 12.5 percent and rounds to 13. NaN gives 0, which is silence here and not a neutral
    // value.
    for (auto [value, percent] :
         {Case{-1, 0}, Case{0.125, 13}, Case{0.555, 56}, Case{0.8, 80}, Case{1, 100}, Case{1.5, 100}, Case{nan, 0}}) {
        EXPECT_EQ(volume_percent(value), percent) << value;
    }
    // espeak-ng's units: words per minute and its 0..100 pitch.
    EXPECT_EQ(espeak_rate_wpm(-5), 88);
    // The rates fit 175 * 2^(step / 5): step 5 doubles to 350, step -5 halves to 87.5, rounded to
    // 88, and step 3 gives 265.
    EXPECT_EQ(espeak_rate_wpm(0), 175);
    EXPECT_EQ(espeak_rate_wpm(3), 265);
    EXPECT_EQ(espeak_rate_wpm(5), 350);
    // The pitch is linear, 50 plus 5 for each step.
    EXPECT_EQ(espeak_pitch(-5), 25);
    EXPECT_EQ(espeak_pitch(0), 50);
    EXPECT_EQ(espeak_pitch(10), 100);
}

TEST(SpeechService, StartsTheWorkerOnceAndKeepsAFailedStart) {
    int runs = 0;
    // The second argument gets the worker's body and reports whether it could be started. This one
    // counts its calls and never runs the body.
    SpeechService failing(recording(std::make_shared<EngineLog>()), [&](std::function<void()>) -> Status {
        ++runs;
        return fail("Resource temporarily unavailable");
    });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(failing.list_sapi_voices().error(), "Resource temporarily unavailable");
        EXPECT_EQ(failing.speak_sapi("sapi:gmw/en", "hi", 1, 1, 1).error(), "Resource temporarily unavailable");
        failing.cancel_sapi();
    }
    // Nine commands led to one attempt: the first error is kept and given again, with no retry.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(failing.starts(), 1);

    // Commands racing for the first start all see the one worker.
    auto log = std::make_shared<EngineLog>();
    SpeechService service(recording(log));
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) racers.emplace_back([&] { EXPECT_TRUE(service.list_sapi_voices().has_value()); });
    for (auto& racer : racers) racer.join();
    // starts() counts workers, the log counts engine starts; both must be one after the race. The
    // threads are joined first, so no command is still under way.
    EXPECT_EQ(service.starts(), 1);
    EXPECT_EQ(log->starts, 1);
}

TEST(SpeechService, ListsVoicesWithPrefixedIdsInTheEnginesOrder) {
    auto log = std::make_shared<EngineLog>();
    SpeechService service(recording(log));
    logging::LogCapture capture;
    EXPECT_EQ(*service.list_sapi_voices(),
              R"([{"id":"sapi:gmw/en","name":"English"},{"id":"sapi:roa/fr","name":"French"}])");
    EXPECT_EQ(capture.matching("[VOICE_SAPI]"),
              std::vector<std::string>{"INFO platform::speech - [VOICE_SAPI] enumerated=2"});
}

TEST(SpeechService, AnEngineThatCannotStartAnswersEveryVoiceQuestion) {
    auto log = std::make_shared<EngineLog>();
    SpeechService service(recording(log, fail("speech engine unavailable: no library")));
    logging::LogCapture capture;
    EXPECT_EQ(service.list_sapi_voices().error(), "speech engine unavailable: no library");
    EXPECT_EQ(service.speak_sapi("sapi:gmw/en", "hi", 1, 1, 1).error(), "speech engine unavailable: no library");
    service.cancel_sapi();
    EXPECT_EQ(service.list_sapi_voices().error(), "speech engine unavailable: no library");
    // The engine's failure is remembered too: four commands, one start.
    EXPECT_EQ(log->starts, 1);
    EXPECT_TRUE(log->taken().empty());  // no cancel reaches an engine that never started
    // Two, from the two list calls; the failed speak does not log this text.
    EXPECT_EQ(capture.matching("enumeration failed: speech engine unavailable").size(), 2u);
}

TEST(SpeechService, SpeaksWithTheChosenVoiceAfterCancellingAndLogsWhatWasSent) {
    auto log = std::make_shared<EngineLog>();
    SpeechService service(recording(log));
    logging::LogCapture capture;
    // The numbers are rate, pitch and volume, in that order.
    EXPECT_EQ(*service.speak_sapi("sapi:roa/fr", "a<b & c>", 1, 0.8, 1.5), "null");
    // The voice is looked up first, then current speech is cancelled, then the new text is spoken.
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"voices", "cancel", "speak"}));
    ASSERT_EQ(log->spoken.size(), 1u);
    // A reference into the vector, which the next speak may invalidate by growing it; it is not
    // used after that.
    const Utterance& said = log->spoken[0];
    EXPECT_EQ(said.voice, "roa/fr");
    EXPECT_EQ(said.text, "a<b & c>");  // plain text, no markup
    EXPECT_EQ(said.rate_wpm, 175);
    // 0.8 is step -2, and 50 - 10 = 40.
    EXPECT_EQ(said.pitch, 40);
    // The engine gets the clamped volume, while the log line below keeps the 1.5 that was asked
    // for.
    EXPECT_EQ(said.volume, 100);
    EXPECT_EQ(capture.matching("[VOICE_SAPI]"),
              std::vector<std::string>{
                  "INFO platform::speech - [VOICE_SAPI] queued=true chars=8 volume=1.5 rate=1 pitch=0.8"});

    // 600 characters of several bytes each: 500 are spoken.
    std::string long_text;
    for (int i = 0; i < 600; ++i) long_text += "é";
    EXPECT_EQ(*service.speak_sapi("sapi:gmw/en", long_text, 0.25, 1, 0.555), "null");
    ASSERT_EQ(log->spoken.size(), 2u);
    // The limit counts characters, not bytes: 500 times the two bytes of "é".
    EXPECT_EQ(log->spoken[1].text.size(), 1000u);
    EXPECT_EQ(log->spoken[1].rate_wpm, 88);
    EXPECT_EQ(log->spoken[1].volume, 56);
    EXPECT_EQ(capture.matching("chars=500 volume=0.555 rate=0.25 pitch=1").size(), 1u);
}

TEST(SpeechService, AnUnknownVoiceFailsWithTheInvalidArgumentText) {
    auto log = std::make_shared<EngineLog>();
    SpeechService service(recording(log));
    logging::LogCapture capture;
    // The id must carry its prefix; the empty id matches nothing either.
    for (const char* id : {"gmw/en", "", "sapi:GMW/EN"}) {
        auto answer = service.speak_sapi(id, "hello", 1, 1, 1);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "The parameter is incorrect. (0x80070057)");
    }
    // The third id differs from a real one only in case, so ids are matched exactly.
    EXPECT_TRUE(log->spoken.empty());
    EXPECT_EQ(capture.matching("[VOICE_SAPI] queued=false chars=5 error=The parameter is incorrect. (0x80070057)").size(),
              3u);
}

TEST(SpeechService, TheSeventeenthQueuedCommandFindsTheChannelFull) {
    // A worker that never runs: nothing drains the channel.
    SpeechService service(recording(std::make_shared<EngineLog>()), [](std::function<void()>) -> Status { return {}; });
    // Fills the channel to its last place; each of these sends still succeeds.
    for (std::size_t i = 0; i < kSpeechChannelCapacity; ++i) EXPECT_TRUE(service.send(Cancel{}).has_value());
    EXPECT_EQ(service.send(Cancel{}).error(), "sending on a full channel");
    logging::LogCapture capture;
    // A full channel is answered at once. Waiting for room would hang here, as nothing drains it.
    EXPECT_EQ(service.speak_sapi("sapi:gmw/en", "hi", 1, 1, 1).error(), "sending on a full channel");
    EXPECT_EQ(service.list_sapi_voices().error(), "sending on a full channel");
    service.cancel_sapi();  // ignored
    EXPECT_TRUE(capture.matching("[VOICE_SAPI]").empty());

    (*service.channel())->close();
    // The channel is still full, but being closed is what gets reported.
    EXPECT_EQ(service.send(Cancel{}).error(), "sending on a closed channel");
}

TEST(SpeechService, ADroppedReplyAnswersChannelClosed) {
    // The worker drops every request unanswered.
    SpeechService service(recording(std::make_shared<EngineLog>()), [](std::function<void()>) -> Status { return {}; });
    // The calls below block until their reply is settled, so another thread must take the
    // requests. Each result is discarded at once, and the unanswered reply goes with it; two
    // rounds match the two calls.
    std::thread dropper([&] {
        for (int i = 0; i < 2; ++i) {
            while (!(*service.channel())->try_receive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(service.list_sapi_voices().error(), "channel closed");
    EXPECT_EQ(service.speak_sapi("sapi:gmw/en", "hi", 1, 1, 1).error(), "channel closed");
    // Joined before the service is destroyed, because the thread uses it by reference.
    dropper.join();
}

// espeak-ng itself, synthesising into memory instead of the audio device.
TEST(EspeakEngine, ListsItsVoicesAndSpeaksThemInRetrievalMode) {
    SpeechService service([] { return make_espeak_engine(EspeakOutput::Retrieval); });
    auto voices = service.list_sapi_voices();
    ASSERT_TRUE(voices.has_value()) << voices.error();
    EXPECT_TRUE(voices->starts_with(R"([{"id":"sapi:)")) << voices->substr(0, 80);
    EXPECT_NE(voices->find(R"("id":"sapi:gmw/en")"), std::string::npos);
    // The counter is a running total, so only its growth shows that this text was synthesised.
    const uint64_t before = espeak_samples_retrieved();
    EXPECT_EQ(*service.speak_sapi("sapi:gmw/en", "Twelve <b> & more", 2, 2, 1), "null");
    EXPECT_GT(espeak_samples_retrieved(), before);
    EXPECT_EQ(service.speak_sapi("gmw/en", "x", 1, 1, 1).error(), std::string(kInvalidArgumentText));
}

}  // namespace
}  // namespace desktop
