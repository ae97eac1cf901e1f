/*
 * Opens libpcap at run time and builds the record of function pointers the capture calls through.
 * load_capture_library tries the names through load_wpcap_library, moves the resulting handle into
 * a shared record, logs what was loaded, then fills the pointers from that handle. A returned
 * record is const and owns the handle, so the pointers stay usable as long as someone holds it.
 * Loader errors are read through loader_error_text, right after the failing call.
 */
#include "capture/capture_library.h"

#include <dlfcn.h>
#include <link.h>

#include "common/text_form.h"
#include "logging/logger.h"

namespace capture {
namespace {

constexpr const char* kCaptureLibraryLog = "capture::pcap_capturer";

// A bare name is searched only in the system loader's folders; a relative
// path would load from the working folder, so only absolute paths may name
// a folder.
bool loadable_name(const std::string& name) {
    if (name.empty()) return false;
    if (name.find('/') == std::string::npos) return true;
    return name.front() == '/';
}

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& error) {
    // Clears an older loader message, so the text read after a failed dlsym belongs to this
    // lookup.
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        std::string text = loader_error_text("dlsym");
        error.assign(name).append(": ").append(text);
        return false;
    }
    slot = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

std::vector<std::string> default_capture_library_names() { return {"libpcap.so.0.8", "libpcap.so.1"}; }

LibraryHandle::~LibraryHandle() {
    if (handle_) dlclose(handle_);
}

// Taking the handle out of `other` leaves null there, so its destructor does not close the library
// this object now owns.
LibraryHandle::LibraryHandle(LibraryHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), file_name_(std::move(other.file_name_)) {}

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
    // Without this test a self-move would close the library and keep the dead handle.
    if (this != &other) {
        if (handle_) dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        file_name_ = std::move(other.file_name_);
    }
    return *this;
}

void* CaptureLibrary::symbol(const char* name) const {
    if (!library) return nullptr;
    dlerror();
    return dlsym(library.get(), name);
}

std::string loader_error_text(std::string_view what) {
    // dlerror hands out its message once and later loader calls may replace it, so it is read
    // first and copied into the result.
    const char* text = dlerror();
    std::string out(what);
    if (text == nullptr || *text == '\0') return out + " failed, but system did not report the error";
    return out + " failed: " + common::utf8_lossy_c(text);
}

Result<LibraryHandle> load_wpcap_library(std::span<const std::string> names) {
    // Reported as it stands when `names` is empty; otherwise the last name that failed supplies
    // the text.
    std::string loader_text = "dlopen failed, but system did not report the error";
    for (const auto& name : names) {
        if (!loadable_name(name)) {
            loader_text = "refused to load " + common::debug_quoted(name) + ": not a library name or an absolute path";
            continue;
        }
        dlerror();
        // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL
        // keeps the library's symbols out of lookups by libraries loaded later.
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) return LibraryHandle(handle, name);
        loader_text = loader_error_text("dlopen");
    }
    return fail(
        "Failed to load libpcap. Is libpcap installed? Install the package libpcap0.8\nError: " +
        loader_text);
}

Result<LibraryHandle> load_wpcap_library() {
    auto names = default_capture_library_names();
    return load_wpcap_library(names);
}

std::optional<std::string> capture_library_path(const std::string& file_name) {
    if (!loadable_name(file_name)) return std::nullopt;
    // RTLD_NOLOAD returns a handle only when the library is already in the process, but still adds
    // a reference, which the dlclose below gives back.
    void* handle = dlopen(file_name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return std::nullopt;
    std::optional<std::string> path;
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0') {
        // Copied before dlclose, since the string belongs to the loader's link map.
        path = common::utf8_lossy_c(map->l_name);
    }
    dlclose(handle);
    return path;
}

Result<std::shared_ptr<const CaptureLibrary>> load_capture_library(std::span<const std::string> names) {
    auto loaded = load_wpcap_library(names);
    if (!loaded) return fail(loaded.error());
    auto library = std::make_shared<CaptureLibrary>();
    library->library = std::move(*loaded);
    void* handle = library->library.get();

    std::optional<std::string> version;
    dlerror();
    // Needed for the log line alone: a library without this symbol still loads, with no version
    // shown.
    if (auto lib_version = reinterpret_cast<decltype(&::pcap_lib_version)>(dlsym(handle, "pcap_lib_version"))) {
        if (const char* text = lib_version()) version = common::utf8_lossy_c(text);
    }
    if (logging::enabled(logging::Level::Info, kCaptureLibraryLog)) {
        // There is no separate packet driver library here.
        LOG_INFO(kCaptureLibraryLog, "[CAPTURE_LIBRARY] wpcap_path={} packet_path=None version={}",
                 common::debug_optional(capture_library_path(library->library.file_name())),
                 common::debug_optional(version));
    }

    // In the order the capture needs them; the first one missing ends the
    // load and the library is unloaded with the half-built record.
    std::string error;
    CaptureLibrary& l = *library;
    if (!resolve(handle, "pcap_findalldevs", l.pcap_findalldevs, error) ||
        !resolve(handle, "pcap_freealldevs", l.pcap_freealldevs, error) ||
        !resolve(handle, "pcap_open_live", l.pcap_open_live, error) ||
        !resolve(handle, "pcap_close", l.pcap_close, error) ||
        !resolve(handle, "pcap_next_ex", l.pcap_next_ex, error) ||
        !resolve(handle, "pcap_compile", l.pcap_compile, error) ||
        !resolve(handle, "pcap_setfilter", l.pcap_setfilter, error) ||
        !resolve(handle, "pcap_freecode", l.pcap_freecode, error) ||
        !resolve(handle, "pcap_stats", l.pcap_stats, error) || !resolve(handle, "pcap_geterr", l.pcap_geterr, error)) {
        return fail(error);
    }
    std::string optional_error;
    // A miss here is tolerated: the pointer stays null and the message goes to a separate string
    // that is dropped.
    if (!resolve(handle, "pcap_setbuff", l.pcap_setbuff, optional_error)) l.pcap_setbuff = nullptr;
    if (!resolve(handle, "pcap_setnonblock", l.pcap_setnonblock, error) ||
        !resolve(handle, "pcap_datalink", l.pcap_datalink, error)) {
        return fail(error);
    }
    return std::shared_ptr<const CaptureLibrary>(std::move(library));
}

Result<std::shared_ptr<const CaptureLibrary>> load_capture_library() {
    auto names = default_capture_library_names();
    return load_capture_library(names);
}

}  // namespace capture
