#include "app/hotkey_actions.h"

namespace app {

void set_meter_hidden(AppHandle&, bool) {
    // Stored flag, "tools.meterHidden" and window visibility come with the
    // overlay windows; the callers show the window themselves until then.
}

}  // namespace app
