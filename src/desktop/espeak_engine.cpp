/*
 * Speaks text through eSpeak NG, whose functions are looked up at run time, so a missing library
 * becomes a failed start(). start() fills a table of function pointers and initialises the
 * library; voices(), speak() and cancel() call straight through that table and may run only after
 * it succeeded. In retrieval mode the sound goes to a callback that adds its length to one
 * process-wide counter.
 */
#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <cstring>

#include "common/library_loader.h"
#include "desktop/speech.h"

namespace desktop {
namespace {

constexpr const char* kEspeakName = "libespeak-ng.so.1";

std::atomic<uint64_t> g_retrieved{0};

// The samples are counted and dropped. Calls that carry no samples add nothing, and returning 0
// tells eSpeak to go on; 1 would stop the synthesis.
int count_samples(short*, int samples, espeak_EVENT*) {
    if (samples > 0) g_retrieved.fetch_add(static_cast<uint64_t>(samples), std::memory_order_relaxed);
    return 0;
}

// decltype takes the types from the header without using the functions, so this table needs no
// linking against the library.
struct EspeakLibrary {
    decltype(&::espeak_Initialize) Initialize = nullptr;
    decltype(&::espeak_ListVoices) ListVoices = nullptr;
    decltype(&::espeak_SetVoiceByName) SetVoiceByName = nullptr;
    decltype(&::espeak_SetParameter) SetParameter = nullptr;
    decltype(&::espeak_SetSynthCallback) SetSynthCallback = nullptr;
    decltype(&::espeak_Synth) Synth = nullptr;
    decltype(&::espeak_Synchronize) Synchronize = nullptr;
    decltype(&::espeak_Cancel) Cancel = nullptr;
};

Status checked(espeak_ERROR error, const char* what) {
    if (error == EE_OK) return {};
    return fail(std::string("speech engine: ") + what + " failed (" + std::to_string(static_cast<int>(error)) + ")");
}

class EspeakEngine final : public SpeechEngine {
public:
    explicit EspeakEngine(EspeakOutput output) : output_(output) {}

    Status start() override {
        common::LibraryLoader lib(kEspeakName);
        lib.bind(lib_.Initialize, "espeak_Initialize");
        lib.bind(lib_.ListVoices, "espeak_ListVoices");
        lib.bind(lib_.SetVoiceByName, "espeak_SetVoiceByName");
        lib.bind(lib_.SetParameter, "espeak_SetParameter");
        lib.bind(lib_.SetSynthCallback, "espeak_SetSynthCallback");
        lib.bind(lib_.Synth, "espeak_Synth");
        lib.bind(lib_.Synchronize, "espeak_Synchronize");
        lib.bind(lib_.Cancel, "espeak_Cancel");
        if (auto loaded = lib.finish(); !loaded) return fail("speech engine unavailable: " + loaded.error());
        // Playback lets eSpeak drive the sound device itself; synchronous mode makes espeak_Synth
        // return only once all the sound went through the callback.
        const auto mode = output_ == EspeakOutput::Playback ? AUDIO_OUTPUT_PLAYBACK : AUDIO_OUTPUT_SYNCHRONOUS;
        if (lib_.Initialize(mode, 0, nullptr, 0) < 0) return fail("speech engine unavailable: initialisation failed");
        if (output_ == EspeakOutput::Retrieval) lib_.SetSynthCallback(count_samples);
        return {};
    }

    Result<std::vector<EngineVoice>> voices() override {
        const espeak_VOICE** list = lib_.ListVoices(nullptr);
        if (list == nullptr) return fail("speech engine: no voice list");
        std::vector<EngineVoice> voices;
        // A null pointer ends the list. The strings are copied because the list belongs to the
        // library, and a null one becomes empty.
        for (std::size_t i = 0; list[i] != nullptr && i < kMaxVoices; ++i) {
            voices.push_back({list[i]->identifier ? list[i]->identifier : "", list[i]->name ? list[i]->name : ""});
        }
        return voices;
    }

    void cancel() override { (void)lib_.Cancel(); }

    Status speak(const Utterance& utterance) override {
        // Voice, rate, volume and pitch stay set in the library between calls, so all four are set
        // again before each text. The first failure returns before anything is said.
        if (auto set = checked(lib_.SetVoiceByName(utterance.voice.c_str()), "choosing the voice"); !set) return set;
        // The last argument, 0, makes the value absolute rather than an offset to the current one.
        if (auto set = checked(lib_.SetParameter(espeakRATE, utterance.rate_wpm, 0), "setting the rate"); !set) {
            return set;
        }
        if (auto set = checked(lib_.SetParameter(espeakVOLUME, utterance.volume, 0), "setting the volume"); !set) {
            return set;
        }
        if (auto set = checked(lib_.SetParameter(espeakPITCH, utterance.pitch, 0), "setting the pitch"); !set) {
            return set;
        }
        // Plain text: markup characters are spoken as they are.
        auto said = checked(lib_.Synth(utterance.text.c_str(), utterance.text.size() + 1, 0, POS_CHARACTER, 0,
                                       espeakCHARS_UTF8, nullptr, nullptr),
                            "speaking");
        // In playback mode success means the text was queued, not spoken to its end, so a later
        // cancel() can still cut it short.
        return said;
    }

private:
    EspeakOutput output_;
    EspeakLibrary lib_;
};

}  // namespace

std::unique_ptr<SpeechEngine> make_espeak_engine(EspeakOutput output) { return std::make_unique<EspeakEngine>(output); }

uint64_t espeak_samples_retrieved() { return g_retrieved.load(std::memory_order_relaxed); }

}  // namespace desktop
