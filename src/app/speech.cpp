/*
 * Answers requests for the speech channel with one fixed error, built once.
 */
#include "app/speech.h"

namespace app {

const Result<std::shared_ptr<SpeechChannel>>& speech_request_channel() {
    static const Result<std::shared_ptr<SpeechChannel>> started = fail("speech worker is not available");
    return started;
}

}  // namespace app
