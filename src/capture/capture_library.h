#pragma once
// The capture library (libpcap) is loaded at run time, never linked, so the
// program starts and runs without it, with capture disabled. The header is
// used for its types only.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pcap/pcap.h>

#include "common/result.h"

namespace capture {

// The library's file names, tried in order: Debian's, then other systems'.
// Only names the system loader resolves in its own folders, or absolute
// paths, are ever loaded; never a file from the working folder.
std::vector<std::string> default_capture_library_names();

// A loaded library; unloads it when it goes.
class LibraryHandle {
public:
    LibraryHandle() = default;
    LibraryHandle(void* handle, std::string file_name) : handle_(handle), file_name_(std::move(file_name)) {}
    ~LibraryHandle();
    LibraryHandle(LibraryHandle&& other) noexcept;
    LibraryHandle& operator=(LibraryHandle&& other) noexcept;
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    void* get() const { return handle_; }
    const std::string& file_name() const { return file_name_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
    std::string file_name_;
};

// Only in some Windows builds of the library; absent on Linux.
using PcapSetbuffFn = int (*)(pcap_t*, int);

// Immutable once built; shared by reference count. The library stays
// loaded while any holder keeps the record, so no entry point is called
// after it was unloaded.
struct CaptureLibrary {
    LibraryHandle library;
    decltype(&::pcap_findalldevs) pcap_findalldevs = nullptr;
    decltype(&::pcap_freealldevs) pcap_freealldevs = nullptr;
    decltype(&::pcap_open_live) pcap_open_live = nullptr;
    decltype(&::pcap_close) pcap_close = nullptr;
    decltype(&::pcap_next_ex) pcap_next_ex = nullptr;
    decltype(&::pcap_compile) pcap_compile = nullptr;
    decltype(&::pcap_setfilter) pcap_setfilter = nullptr;
    decltype(&::pcap_freecode) pcap_freecode = nullptr;
    decltype(&::pcap_stats) pcap_stats = nullptr;
    decltype(&::pcap_geterr) pcap_geterr = nullptr;
    PcapSetbuffFn pcap_setbuff = nullptr;  // optional
    decltype(&::pcap_setnonblock) pcap_setnonblock = nullptr;
    decltype(&::pcap_datalink) pcap_datalink = nullptr;

    // Looks up a further entry point through the library handle.
    void* symbol(const char* name) const;
};

// Whether the library loads at all (the start-up presence check). The
// caller owns the handle. The error is the two-line "library missing" text.
Result<LibraryHandle> load_wpcap_library(std::span<const std::string> names);
Result<LibraryHandle> load_wpcap_library();

// Loads the library and resolves every entry point the capture calls. An
// entry point that is missing is named in the error.
Result<std::shared_ptr<const CaptureLibrary>> load_capture_library(std::span<const std::string> names);
Result<std::shared_ptr<const CaptureLibrary>> load_capture_library();

// Full path of a library already loaded in the process under this name;
// never loads anything.
std::optional<std::string> capture_library_path(const std::string& file_name);

// The loader's last error as "<what> failed: <text>", or with ", but system
// did not report the error" when it has none.
std::string loader_error_text(std::string_view what);

}  // namespace capture
