#pragma once
// A shared library opened when it is first needed rather than linked, so a
// program that never calls into it never loads it.

#include <string>

#include "common/result.h"

namespace common {

// Opens a library and looks up its functions one by one; `finish` says
// whether all were found. A library that opened and had every function stays
// loaded for the life of the process; otherwise it is closed again and no
// looked-up function may be called.
class LibraryLoader {
public:
    explicit LibraryLoader(const char* file);
    LibraryLoader(const LibraryLoader&) = delete;
    LibraryLoader& operator=(const LibraryLoader&) = delete;
    ~LibraryLoader();

    template <typename Fn>
    void bind(Fn& slot, const char* name) {
        slot = reinterpret_cast<Fn>(symbol(name));
        if (slot == nullptr) missing_ = true;
    }

    // "cannot load FILE (why)" or "FILE lacks a function it needs" on failure.
    Status finish();

private:
    void* symbol(const char* name) const;

    std::string file_;
    void* handle_ = nullptr;
    std::string open_error_;
    bool missing_ = false;
    bool kept_ = false;
};

}  // namespace common
