/*
 * Opens a library on construction and closes it on destruction unless finish has succeeded.
 */
#include "common/library_loader.h"

#include <dlfcn.h>

namespace common {

LibraryLoader::LibraryLoader(const char* file) : file_(file) {
    handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // Copied now, since a later dl call may overwrite the message.
        const char* text = dlerror();
        open_error_ = text ? text : "";
    }
}

LibraryLoader::~LibraryLoader() {
    if (handle_ != nullptr && !kept_) dlclose(handle_);
}

void* LibraryLoader::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

Status LibraryLoader::finish() {
    if (handle_ == nullptr) return fail("cannot load " + file_ + " (" + open_error_ + ")");
    if (missing_) return fail(file_ + " lacks a function it needs");
    // Keeps the destructor from closing the library, so bound pointers outlive this object.
    kept_ = true;
    return {};
}

}  // namespace common
