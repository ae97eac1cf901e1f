#pragma once
// Commands about the program's process as a whole.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "app/command_table.h"

namespace app {

// Whether the program runs with the rights that packet capture needs: an
// effective uid of 0, or CAP_NET_RAW in the effective capability set. Any
// failure to find out counts as false.
bool is_process_elevated();

// The same test over the effective uid and the text of /proc/self/status.
bool elevated_from_status(uid_t effective_uid, std::string_view proc_status);

// Answers true or false; never rejects.
Result<std::string> is_admin(const CommandCall& call);

// Ends the event loop with exit code 0 and answers null.
Result<std::string> quit_app(const CommandCall& call);

}  // namespace app
