#pragma once
// The frame stage as a byte stream sees it. The streams only cut and order
// bytes; what a frame means is decided above them, so the stream holds a
// decoding state it does not look into and calls the splitter it was given.
// The wiring in app/ hands in the game's frame splitter; tests script one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/byte_view.h"

namespace stream {

using common::ByteView;

// The part of a decoding context the streams read and set. The frame
// stage's processor extends it with everything decoding needs.
struct DecodeState {
    virtual ~DecodeState() = default;

    // When set, the time that stands for "now" while this context decodes.
    std::optional<int64_t> replay_now;
    // Frames that did something plus non-empty inflated bundles; compared
    // around each split to see progress.
    uint64_t useful_frames = 0;
    // The local player's entity id as seen on this stream; 0 until known.
    int64_t own_entity_id = 0;
    // Set on a decoder built after a re-probe; cleared once the own
    // character is decoded.
    bool wait_for_own_character = false;
};

// Bytes consumed from the start of `bytes`, 0 when the head frame is
// incomplete. May throw on malformed input; the router contains it.
using FrameSplitter = std::function<uint64_t(DecodeState&, ByteView)>;

// Whether the head of a buffer is a large bundle whose bytes are visibly
// still arriving (a long wait for it is then no sign of a lost boundary).
using ArrivalCheck = std::function<bool(ByteView)>;

// What every new decoding context is built from. Empty members give a plain
// DecodeState, a splitter that consumes nothing, and no arrival check.
struct DecodingHandles {
    // A context that decodes into the main store.
    std::function<std::unique_ptr<DecodeState>()> new_context;
    // A context on a fresh private store, for a probe.
    std::function<std::unique_ptr<DecodeState>()> new_probe_context;
    FrameSplitter split;
    ArrivalCheck bundle_still_arriving;
};

}  // namespace stream
