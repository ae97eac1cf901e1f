#pragma once
// The speech worker's request channel. Only cancelling exists so far; the
// worker itself (voices, speaking) is not built, so starting it fails.

#include <memory>
#include <variant>

#include "common/channel.h"
#include "common/result.h"

namespace app {

// Stops the utterance in progress; gets no reply.
struct CancelSpeech {};

using SpeechCommand = std::variant<CancelSpeech>;
using SpeechChannel = common::BoundedChannel<SpeechCommand>;

// The process-wide channel to the speech worker. The first use starts the
// worker; the outcome (the channel or the start error) is kept for the
// process's life, so a failed start is not retried.
const Result<std::shared_ptr<SpeechChannel>>& speech_request_channel();

}  // namespace app
