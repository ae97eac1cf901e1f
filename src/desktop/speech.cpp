/*
 * Runs speech on one background thread and gives callers plain blocking calls. SpeechService
 * starts the thread at first use and sends it commands through a bounded channel; speak and list
 * commands carry a promise, on whose future the caller waits, while a cancel is sent without
 * waiting. On the thread, Worker takes the commands in turn and is the only one to touch the
 * engine, so the engine needs no lock. Rate and pitch pass through whole steps before they become
 * eSpeak values.
 */
#include "desktop/speech.h"

#include <pthread.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "common/file_io.h"
#include "common/json_text.h"
#include "common/text.h"
#include "logging/logger.h"

namespace desktop {
namespace {

constexpr const char* kSpeechLog = "platform::speech";
constexpr std::size_t kWorkerStack = 2u * 1024u * 1024u;
constexpr auto kWorkerWait = std::chrono::milliseconds(50);
constexpr std::string_view kVoicePrefix = "sapi:";

// lround has no defined result for NaN, so NaN counts as 0. limit() lets NaN through for this
// reason: a NaN rate or pitch ends as step 0, the normal voice, and a NaN volume as 0.
long nearest(double value) { return std::isnan(value) ? 0 : std::lround(value); }

double limit(double value, double low, double high) {
    if (std::isnan(value)) return value;
    return value < low ? low : (value > high ? high : value);
}

// Plain decimal, the fewest digits that read back as the same number.
std::string plain_number(double value) {
    // Large enough for every double: the longest fixed forms, those of the tiniest numbers, take
    // fewer than 350 characters.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

// The first `limit` code points of valid UTF-8 text, and how many were kept.
std::pair<std::string_view, std::size_t> first_chars(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < text.size() && count < limit) {
        char32_t cp = 0;
        const std::size_t length = common::decode_utf8(text, at, cp);
        // A length of 0 still moves on by one byte, so the loop ends. With a limit of 2, "aéb"
        // keeps "aé": three bytes, count 2.
        at += length == 0 ? 1 : length;
        ++count;
    }
    return {text.substr(0, at), count};
}

// The worker's side: the engine's start is tried once, when first needed,
// and its failure answers every later voice question.
class Worker {
public:
    explicit Worker(SpeechEngine& engine) : engine_(engine) {}

    void handle(SpeechCommand& command) {
        if (auto* speak = std::get_if<SpeechRequest>(&command)) {
            speak->reply.set_value(say(*speak));
        } else if (auto* list = std::get_if<ListVoices>(&command)) {
            // A cancel reaches the engine only after a successful start. It never causes one,
            // since with no engine running there is nothing to stop.
            list->reply.set_value(voices());
        } else if (started_ && *started_) {
            engine_.cancel();
        }
    }

private:
    Status start() {
        if (!started_) started_ = engine_.start();
        return *started_;
    }

    Result<std::vector<SapiVoice>> voices() {
        if (auto ready = start(); !ready) return fail(ready.error());
        auto found = engine_.voices();
        if (!found) return fail(found.error());
        std::vector<SapiVoice> voices;
        for (auto& voice : *found) {
            if (voices.size() == kMaxVoices) break;
            // A voice without an identifier could not be chosen later, so it is left out and does
            // not count towards the limit.
            if (voice.identifier.empty()) continue;
            voices.push_back({std::string(kVoicePrefix) + voice.identifier, std::move(voice.name)});
        }
        return voices;
    }

    Status say(const SpeechRequest& request) {
        // The list is fetched for each request, so the id is checked against the voices the engine
        // reports now. An unknown id fails before the cancel below, and the current speech goes
        // on.
        auto installed = voices();
        if (!installed) return fail(installed.error());
        const SapiVoice* chosen = nullptr;
        for (const auto& voice : *installed) {
            if (voice.id == request.id) {
                chosen = &voice;
                break;
            }
        }
        if (chosen == nullptr) return fail(std::string(kInvalidArgumentText));
        // The newest utterance replaces whatever is being said.
        engine_.cancel();
        // The prefix is cut off again, since the engine knows the bare identifier: "sapi:gmw/en"
        // becomes "gmw/en".
        Utterance utterance{
            .voice = chosen->id.substr(kVoicePrefix.size()),
            .rate_wpm = espeak_rate_wpm(rate_step(request.rate)),
            .volume = volume_percent(request.volume),
            .pitch = espeak_pitch(pitch_step(request.pitch)),
            .text = request.text,
        };
        return engine_.speak(utterance);
    }

    SpeechEngine& engine_;
    std::optional<Status> started_;
};

void* run_body(void* data) {
    // Takes over the function that start_speech_thread allocated and frees it when the thread is
    // done.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(data));
    (*body)();
    return nullptr;
}

}  // namespace

// Gives -5 to 5, equal ratios being equal steps: 1.5 gives 5 x 0.585 = 2.92, so 3.
int rate_step(double rate) { return static_cast<int>(nearest(5.0 * std::log2(limit(rate, 0.5, 2.0)))); }

// Gives -5 to 10, with 1.0 at 0: 1.25 gives 2.5, which rounds away from zero to 3.
int pitch_step(double pitch) { return static_cast<int>(nearest(10.0 * (limit(pitch, 0.5, 2.0) - 1.0))); }

int volume_percent(double volume) { return static_cast<int>(nearest(100.0 * limit(volume, 0.0, 1.0))); }

// Five steps double the speed: -5 gives 88 (from 87.5), 0 gives 175 and 5 gives 350.
int espeak_rate_wpm(int step) { return static_cast<int>(std::lround(175.0 * std::exp2(step / 5.0))); }

// pitch_step's range of -5 to 10 lands on 25 to 100, within eSpeak's scale of 0 to 100.
int espeak_pitch(int step) { return 50 + 5 * step; }

Status start_speech_thread(std::function<void()> body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStack);
    // Nobody joins this thread, so its body must own or share whatever it uses.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* owned = new std::function<void()>(std::move(body));
    pthread_t thread{};
    const int rc = pthread_create(&thread, &attributes, run_body, owned);
    pthread_attr_destroy(&attributes);
    // No thread took over the function, so it is freed here. pthread_create returns its error code
    // and does not set errno.
    if (rc != 0) {
        delete owned;
        return fail(common::error_text(rc));
    }
    pthread_setname_np(thread, "sapi-voices");
    return {};
}

void run_speech_worker(SpeechChannel& channel, SpeechEngine& engine) {
    Worker worker(engine);
    for (;;) {
        auto command = channel.receive_for(kWorkerWait);
        if (command) {
            worker.handle(*command);
            continue;
        }
        // Commands still queued when the channel closes are handled first, so their callers get an
        // answer. The timed receive makes an idle worker notice the close.
        if (channel.closed() && channel.size() == 0) return;
    }
}

SpeechService::SpeechService(EngineFactory engine, ThreadStarter starter)
    : engine_(std::move(engine)), starter_(std::move(starter)) {}

// Only closes the channel and does not wait: the worker shares ownership of it and ends by itself.
SpeechService::~SpeechService() {
    if (started_) (*started_)->close();
}

// Concurrent first callers wait for the one start. Its outcome is kept, so a failed start answers
// later calls too and is not tried again.
const Result<std::shared_ptr<SpeechChannel>>& SpeechService::channel() {
    std::call_once(once_, [this] {
        auto channel = std::make_shared<SpeechChannel>(kSpeechChannelCapacity);
        ++starts_;
        // Captures the channel and a copy of the factory, not `this`, because the detached thread
        // may outlive the service. The engine is created and destroyed on that thread.
        auto started = starter_([channel, factory = engine_] {
            auto engine = factory();
            run_speech_worker(*channel, *engine);
        });
        if (started) {
            started_ = channel;
        } else {
            started_ = fail(started.error());
        }
    });
    return started_;
}

Status SpeechService::send(SpeechCommand command) {
    const auto& started = channel();
    if (!started) return fail(started.error());
    if ((*started)->closed()) return fail("sending on a closed channel");
    // Does not wait for room: a full channel is an error. The channel may have closed since the
    // check above, so it is asked again to pick the message.
    if (!(*started)->try_send(std::move(command))) {
        return fail((*started)->closed() ? "sending on a closed channel" : "sending on a full channel");
    }
    return {};
}

Result<std::string> SpeechService::list_sapi_voices() {
    ListVoices request;
    // The future must be taken before the request, and its promise, is moved into the channel.
    auto answer = request.reply.get_future();
    if (auto sent = send(std::move(request)); !sent) return fail(sent.error());
    Result<std::vector<SapiVoice>> voices = fail("channel closed");
    try {
        voices = answer.get();
    } catch (const std::future_error&) {
        return fail("channel closed");
    }
    if (!voices) {
        LOG_WARN(kSpeechLog, "[VOICE_SAPI] enumeration failed: {}", voices.error());
        return fail(voices.error());
    }
    LOG_INFO(kSpeechLog, "[VOICE_SAPI] enumerated={}", voices->size());
    std::string json = "[";
    for (const auto& voice : *voices) {
        if (json.size() > 1) json += ',';
        json += "{\"id\":";
        common::json_text::append_string(json, voice.id);
        json += ",\"name\":";
        common::json_text::append_string(json, voice.name);
        json += '}';
    }
    json += ']';
    return json;
}

Result<std::string> SpeechService::speak_sapi(std::string_view id, std::string_view text, double rate, double pitch,
                                              double volume) {
    // Cut by code points, not bytes, so no character is split. The log gets the count, never the
    // text.
    auto [kept, chars] = first_chars(text, kMaxSpokenChars);
    SpeechRequest request{std::string(id), std::string(kept), rate, pitch, volume, {}};
    auto answer = request.reply.get_future();
    if (auto sent = send(std::move(request)); !sent) return fail(sent.error());
    Status spoken = fail("channel closed");
    try {
        spoken = answer.get();
    } catch (const std::future_error&) {
        return fail("channel closed");
    }
    if (!spoken) {
        LOG_WARN(kSpeechLog, "[VOICE_SAPI] queued=false chars={} error={}", chars, spoken.error());
        return fail(spoken.error());
    }
    LOG_INFO(kSpeechLog, "[VOICE_SAPI] queued=true chars={} volume={} rate={} pitch={}", chars, plain_number(volume),
             plain_number(rate), plain_number(pitch));
    // The answer is JSON text, as for the voice list; success carries no value.
    return std::string("null");
}

// Queued behind earlier commands, and a failure to send is ignored. As the first call it starts
// the thread, but not the engine.
void SpeechService::cancel_sapi() { (void)send(Cancel{}); }

SpeechService& speech_service() {
    // Never deleted, so it can still be used while other static objects are destroyed at exit.
    static SpeechService* service = new SpeechService([] { return make_espeak_engine(EspeakOutput::Playback); });
    return *service;
}


}  // namespace desktop
