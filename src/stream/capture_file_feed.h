#pragma once
// Saved captures through the live pipeline: the packets of capture files go
// through the segment parser, the capture dispatcher, the router and the
// decoders, with the files' time stamps as capture times. The socket
// ownership that live capture reads from the game processes' TCP table is
// learnt from the files' own TCP connections instead.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/captured_segment.h"
#include "capture/pcap_file.h"
#include "common/result.h"
#include "stream/capture_dispatcher.h"
#include "stream/multi_flow.h"

namespace stream {

// The stand-in game process that owns every connection of a capture file.
inline constexpr uint32_t kCaptureFileProcessId = 1;
// The last wake-up comes this long (capture time) after the last packet, so
// that segments still buffered for sockets listed last are replayed.
inline constexpr int64_t kCaptureFileTailMs = 500;
// A connection with no segment for this long (capture time) leaves the
// listing: a file has no TCP table to tell that a peer went away, and
// connections that never close must not keep growing the dispatcher's work.
inline constexpr int64_t kCaptureFileIdleMs = 180'000;

// Learns the TCP connections of capture files, one socket per connection
// (unordered pair of endpoints), in the order they were first seen. The
// client end is `local`, the server end `remote`; all are owned by
// kCaptureFileProcessId with no process start time. Client: the sender of a
// SYN without ACK, or the receiver of a SYN with ACK; a connection first
// seen mid-stream guesses the end with the higher port (the ephemeral
// side), and the sender of that first segment when both ports are equal.
// A guess yields to the first handshake segment that shows otherwise: the
// connection's key is then replaced in place. Roles read from a handshake
// stay. Unlike the live scan, no server port is left out: a file may hold
// a game server on any port. As in the TCP table, a connection is no longer
// listed once it was reset or both ends sent their FIN; a later SYN on the
// same endpoints lists it again. So does a connection idle for
// kCaptureFileIdleMs, by the latest capture time learnt. Each segment costs
// the same however many connections are listed.
class FileSocketOwnership {
public:
    void learn(const capture::CapturedSegment& segment);

    // The open connections' keys in first-seen order.
    std::vector<capture::SocketKey> sockets() const;

    // The listing's changes since the last call, in order.
    std::vector<OwnedSocketChange> take_changes();

private:
    // Both endpoints of a connection, the lower one (address, port) as `local`.
    using Pair = capture::SocketKey;
    struct Connection;
    using Position = std::list<Connection>::iterator;
    struct Connection {
        Pair pair;
        capture::SocketKey key;
        bool roles_from_handshake = false;
        bool client_fin = false;
        bool server_fin = false;
        int64_t last_seen_ms = 0;
        std::list<Position>::iterator idle_position;
    };
    using Index = std::unordered_map<Pair, Position, capture::SocketKeyHash>;

    void forget(Position connection);
    void expire_idle();

    std::list<Connection> connections_;  // first-seen order
    std::list<Position> idle_order_;     // least recently seen first
    Index index_;
    // The connection of the last segment: a capture's segments come in runs
    // of one connection, so most need no hashing.
    std::optional<Position> last_;
    std::vector<OwnedSocketChange> changes_;
    int64_t latest_ms_ = 0;
};

// A capture file opened for the feed, under the name its summary and its
// segments' device carry.
struct OpenedCaptureFile {
    std::filesystem::path file;
    capture::CaptureFileReader reader;
    // Run before the file's first packet is read, once the files before it
    // are fed: the caller's step between two files of one feed.
    std::function<void()> before;
};

// What one capture file gave.
struct CaptureFileCounts {
    std::filesystem::path file;
    uint64_t packets = 0;   // records read
    uint64_t segments = 0;  // TCP segments handed to the dispatcher
    uint64_t skipped = 0;   // packets without a usable TCP segment (other
                            // protocols, fragments, cut packets, bare ACKs)
};

struct CaptureFileSummary {
    std::vector<CaptureFileCounts> files;  // in the order fed
};

// The device name the segments of a file carry: "file:" + its file name.
std::string capture_file_device(const std::filesystem::path& file);

// Called with a capture time before the segments of that time are decoded:
// each packet's, then the last wake-up's. Times of one feed never run
// backwards. Whoever runs the live program's periodic passes at the
// capture's clock hangs them here.
using CaptureClockHook = std::function<void(int64_t capture_ms)>;

// Feeds the files, in the order given, through `table` and one capture
// dispatcher, then wakes it once more kCaptureFileTailMs after the last
// packet. A file that cannot be opened or read stops the feed; the error
// names the file.
Result<CaptureFileSummary> feed_capture_files(const std::vector<std::filesystem::path>& files, MultiFlow table,
                                              CaptureClockHook clock = {});
// The same for files opened already (each is read once, front to back).
Result<CaptureFileSummary> feed_capture_files(std::vector<OpenedCaptureFile> files, MultiFlow table,
                                              CaptureClockHook clock = {});

}  // namespace stream
