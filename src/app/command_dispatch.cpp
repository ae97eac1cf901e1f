#include "app/command_dispatch.h"

#include "app/app_config.h"

namespace app {

bool dispatch_command(AppHandle&, InvokeMessage message) {
    if (message.command == "get_app_version") {
        message.reply(std::string("\"") + std::string(kAppVersion) + "\"");
        return true;
    }
    return false;
}

}  // namespace app
