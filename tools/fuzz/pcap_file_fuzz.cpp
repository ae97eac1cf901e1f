// libFuzzer target for the capture-file reader: the input is the whole file,
// handed over through an in-memory file so the reader's own file access runs.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/pcap_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("capture", MFD_CLOEXEC);
    if (fd < 0) __builtin_trap();
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) __builtin_trap();
        done += static_cast<size_t>(n);
    }
    auto reader = capture::CaptureFileReader::open("/proc/self/fd/" + std::to_string(fd));
    if (reader) {
        for (;;) {
            auto packet = reader->next();
            if (!packet || !*packet) break;
            const capture::FilePacket& p = **packet;
            // Nothing the reader hands out may exceed the file or leave the
            // microsecond range.
            if (p.bytes.size() > size || p.microseconds < 0 || p.microseconds > 999'999) __builtin_trap();
        }
    }
    close(fd);
    return 0;
}
