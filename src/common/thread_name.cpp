/*
 * Cuts the name first, because pthread_setname_np rejects longer ones and leaves the old name.
 */
#include "common/thread_name.h"

#include <pthread.h>

#include <string>

namespace common {

void set_thread_name(std::string_view name) {
    const std::string cut(name.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace common
