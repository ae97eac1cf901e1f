#pragma once
// Speech for the pages: the installed voices, saying a text with a voice,
// rate, pitch and volume, and stopping it. All speech work happens on one
// worker thread, "sapi-voices", started by the first command; the commands
// reach it through a bounded channel and wait for its reply.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/result.h"

namespace desktop {

// One voice as the pages see it: "sapi:" + the engine's identifier.
struct SapiVoice {
    std::string id;
    std::string name;
    bool operator==(const SapiVoice&) const = default;
};

// One voice as the engine names it.
struct EngineVoice {
    std::string identifier;
    std::string name;
};

// What the engine is asked to say, in its own units.
struct Utterance {
    std::string voice;  // the engine's identifier
    int rate_wpm = 175;
    int volume = 100;   // 0..100
    int pitch = 50;     // 0..100
    std::string text;   // plain text, no markup
};

// The speech engine, used from the worker thread only.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    // Readies the engine; called once, before the first voice question.
    virtual Status start() = 0;
    // The installed voices in the engine's order.
    virtual Result<std::vector<EngineVoice>> voices() = 0;
    // Stops the utterance in progress and drops the queued ones.
    virtual void cancel() = 0;
    // Queues the utterance; answers once it is queued, not spoken.
    virtual Status speak(const Utterance& utterance) = 0;
};

enum class EspeakOutput { Playback, Retrieval };

// espeak-ng, loaded on first start. Playback speaks on the audio device;
// Retrieval synthesises into memory (counted by espeak_samples_retrieved).
// One espeak-ng engine per process.
std::unique_ptr<SpeechEngine> make_espeak_engine(EspeakOutput output);
uint64_t espeak_samples_retrieved();

// The page's values as steps, halves away from zero, NaN as 0: rate -5..5
// (5 log2 of the rate limited to 0.5..2), pitch -5..10 (10 (pitch - 1),
// limited alike), volume 0..100.
int rate_step(double rate);
int pitch_step(double pitch);
int volume_percent(double volume);
// The steps in espeak-ng's units: 175 x 2^(step/5) words per minute, pitch
// 50 + 5 x step.
int espeak_rate_wpm(int step);
int espeak_pitch(int step);

// The reply to an unknown voice id.
inline constexpr std::string_view kInvalidArgumentText = "The parameter is incorrect. (0x80070057)";
inline constexpr std::size_t kMaxSpokenChars = 500;
inline constexpr std::size_t kMaxVoices = 512;
inline constexpr std::size_t kSpeechChannelCapacity = 16;

struct SpeechRequest {
    std::string id;
    std::string text;
    double rate = 1;
    double pitch = 1;
    double volume = 1;
    std::promise<Status> reply;
};

struct ListVoices {
    std::promise<Result<std::vector<SapiVoice>>> reply;
};

// Stops the utterance in progress; gets no reply.
struct Cancel {};

// One message to the worker: Speak (a SpeechRequest), ListVoices or Cancel.
using SpeechCommand = std::variant<SpeechRequest, ListVoices, Cancel>;
using SpeechChannel = common::BoundedChannel<SpeechCommand>;

// Starts the worker's body on a thread of its own; fails with the reason.
using ThreadStarter = std::function<Status(std::function<void()> body)>;
// A detached thread named "sapi-voices" with a 2 MiB stack.
Status start_speech_thread(std::function<void()> body);

// The worker's loop: waits up to 50 ms for a command, handles it, and ends
// when the channel is closed.
void run_speech_worker(SpeechChannel& channel, SpeechEngine& engine);

// The channel to one worker, started by the first command that needs it.
// The start result (the channel or the start error) is kept, so a failed
// start is not retried.
class SpeechService {
public:
    using EngineFactory = std::function<std::unique_ptr<SpeechEngine>()>;

    explicit SpeechService(EngineFactory engine, ThreadStarter starter = start_speech_thread);
    // Closes the channel: the worker ends within its wait.
    ~SpeechService();
    SpeechService(const SpeechService&) = delete;
    SpeechService& operator=(const SpeechService&) = delete;

    const Result<std::shared_ptr<SpeechChannel>>& channel();
    // How often the worker was started (at most once).
    int starts() const { return starts_; }

    // Without waiting: "sending on a full channel", "sending on a closed
    // channel", or the start error.
    Status send(SpeechCommand command);

    // The commands' answers: JSON text or the error text.
    Result<std::string> list_sapi_voices();
    Result<std::string> speak_sapi(std::string_view id, std::string_view text, double rate, double pitch,
                                   double volume);
    void cancel_sapi();

private:
    EngineFactory engine_;
    ThreadStarter starter_;
    std::once_flag once_;
    Result<std::shared_ptr<SpeechChannel>> started_ = fail("speech worker not started");
    int starts_ = 0;
};

// The process's service on espeak-ng playback; never destroyed, so the
// channel never closes while the program runs.
SpeechService& speech_service();

}  // namespace desktop
