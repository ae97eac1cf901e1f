#pragma once
// The merchant's packets into the merchant state: stock lists per category,
// purchase notices, the character's skin list and skin updates. A stock
// list that arrives while the player looks at the game (game window in
// front, mouse cursor shown) also records a merchant signal. Start-up
// installs `handle_merchant_stock_packet` as the decoders' merchant hook.

#include <cstdint>
#include <functional>
#include <optional>

#include "common/byte_view.h"
#include "platform/window_detector.h"
#include "store/data_storage.h"

namespace merchant {

// `opcode` carries the first wire byte in its low 8 bits; `payload` is the
// frame after the opcode; `now_ms` the decoding time. A refused payload
// changes nothing; the others are applied under the store's read lock and
// the merchant state's mutex.
void handle_merchant_stock_packet(store::StoreLock& store, uint16_t opcode, common::ByteView payload, int64_t now_ms);

// The window questions of the cursor signal; the window detector's unless
// replaced (tests).
struct WindowQuestions {
    std::function<std::optional<platform::WindowHandle>()> active_window = platform::active_window;
    std::function<bool()> is_game_foreground = platform::is_game_foreground;
    std::function<std::optional<bool>()> is_cursor_showing = platform::is_cursor_showing;
};
void set_window_questions(WindowQuestions questions);
// Forgets the cached foreground verdict.
void reset_foreground_cache();

}  // namespace merchant
