#include "app/merchant_startup.h"

namespace app {

void run_merchant_window_task(AppHandle&) {
    // The merchant tool windows are not built yet; the thread ends.
}

void run_merchant_runtime(AppHandle&, MerchantRuntimeInputs) {
    // The helper program is not built yet: the merchant marker stays 0, so
    // the capture dispatcher routes every segment itself.
}

}  // namespace app
