#pragma once
// Reading saved captures: the classic pcap format (either byte order,
// microsecond or nanosecond time stamps) and pcapng (section, interface,
// enhanced and simple packet blocks), one packet at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/captured_segment.h"
#include "common/result.h"

namespace capture {

// One packet as the file holds it.
struct FilePacket {
    int32_t link_type = 0;        // data-link type of its interface
    int64_t seconds = 0;          // time stamp, since 1970
    int64_t microseconds = 0;     // 0..999,999
    uint32_t original_length = 0; // length on the wire; longer than `bytes` when cut
    // Lent by next(FilePacket&) from the reader's buffers until its next
    // read; bytes of its own from next().
    SegmentPayload bytes;
};

class CaptureFileReader {
public:
    // Opens the file and reads its header; errors name the file and what is
    // wrong with it. "-" reads standard input. The file is opened once and
    // read front to back, so pipes and FIFOs work; opening a FIFO waits for
    // its writer.
    static Result<CaptureFileReader> open(const std::filesystem::path& path);

    // The next packet; absent at the clean end of the file; an error for a
    // cut or malformed record (reading stops there).
    // After an error every later call answers the same error; after the
    // clean end every later call answers absent. A file that ends inside a
    // record gives "<file>: cut record at byte N", N being where that record
    // starts.
    Result<std::optional<FilePacket>> next();
    // The same into `packet`, its bytes lent from the reader's buffers and
    // valid until the next read (nothing is copied); false at the clean end.
    Result<bool> next(FilePacket& packet);

    CaptureFileReader(CaptureFileReader&&) noexcept;
    CaptureFileReader& operator=(CaptureFileReader&&) noexcept;
    ~CaptureFileReader();

private:
    struct State;
    explicit CaptureFileReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace capture
