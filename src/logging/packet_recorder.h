#pragma once
// Raw packet recording: every TCP segment the capture flows hand to decoding,
// one text line each, for diagnosis and for replaying through the decoders.
//
// File "packets_YYYYMMDD_HHMMSS_NNNNNNNNN.txt" (local start time), private to
// the user, starting with three header lines:
//   # Packet capture started at <RFC 3339 local time>
//   # Format: TIMESTAMP|STREAMKEY|HEX_DATA
//   <empty line>
// then one line per segment: the local time the line was written (RFC 3339),
// "Client:" + the segment's source port, and its payload as upper-case hex.
// Every line is flushed at once, so the file is complete at any moment.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace logging {

struct SettingsAccess;

inline constexpr const char* kSaveRawPacketsKey = "vavUzuve.saveRawPackets";

struct RecordingSummary {
    std::filesystem::path path;
    uint64_t bytes = 0;  // the file's size, 0 when it cannot be read
    uint64_t packets = 0;
    bool active = false;
};

// Starts a recording in `folder` (created when missing) or stops the running
// one. Starting while one runs and stopping while none runs succeed and
// change nothing. The error text on failure; a failed start stays idle.
Status set_packet_recording(bool enabled, const std::filesystem::path& folder);

// Appends one line for a segment while a recording runs; costs one atomic
// read otherwise. A line that cannot be written is lost silently.
void record_packet_line(uint16_t source_port, std::span<const uint8_t> payload);

// The running recording (active), else the last one stopped in this run.
std::optional<RecordingSummary> recording_summary();

bool packet_recording_active();

// Called after each start or stop that changed whether a recording runs,
// on the thread that switched it, with no lock of the recorder held: the
// pages hear of it. One listener, the last set; dropping the handle
// answered removes it, unless another replaced it.
std::shared_ptr<void> watch_recording_changes(std::function<void()> listener);

// Body of the page command that switches recording: stores the setting
// only when the switch succeeded.
Status set_packet_logging(const SettingsAccess& settings, const std::filesystem::path& data_folder, bool enabled);

// Whether a support export runs; recording is not switched meanwhile.
bool report_export_running();
// Claims the support export's flag; false when an export already holds it.
bool begin_report_export();
void end_report_export();

// "YYYYMMDD_HHMMSS_NNNNNNNNN" in local time: the stamp in recording and
// support archive file names.
std::string file_time_stamp(int64_t unix_seconds, uint32_t nanoseconds);

// "%Y-%m-%dT%H:%M:%S[.fraction]+HH:MM" in local time; the fraction only when
// not zero, with 3, 6 or 9 digits, the fewest that are exact.
std::string rfc3339_local(int64_t unix_seconds, uint32_t nanoseconds);
// The same in UTC, the offset written "+00:00".
std::string rfc3339_utc(int64_t unix_seconds, uint32_t nanoseconds);

}  // namespace logging
