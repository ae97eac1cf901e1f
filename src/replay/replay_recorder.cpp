#include "replay/replay_recorder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "capture/captured_segment.h"
#include "capture/flow_key.h"

namespace replay {
namespace {

void raise_available_from(ReplayRecorder& recorder, int64_t at_ms) {
    recorder.available_from_ms = recorder.available_from_ms ? std::max(*recorder.available_from_ms, at_ms) : at_ms;
}

// LEB128, at most five bytes with a fifth byte of at most 15; fails at the
// end of the buffer. Inline: every frame's length prefix passes here.
[[gnu::always_inline]] inline bool read_varint_u32(std::span<const uint8_t> buf, size_t& cursor, uint32_t& value) {
    uint32_t result = 0;
    for (size_t i = 0; i < 5; ++i) {
        if (cursor >= buf.size()) return false;
        const uint8_t byte = buf[cursor++];
        if (i == 4 && byte > 15) return false;
        result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            value = result;
            return true;
        }
    }
    return false;
}

// Whether the bytes behind the frame's length varint are the opcode of a
// boss gauge (05 E0) or boss target (20 92) frame: a cheap test that turns
// nearly every frame away before it is decoded.
bool may_carry_gauge(std::span<const uint8_t> frame) {
    size_t d = 0;
    uint32_t length = 0;
    if (!read_varint_u32(frame, d, length) || frame.size() < d + 2) return false;
    const uint8_t op0 = frame[d];
    const uint8_t op1 = frame[d + 1];
    return (op0 == 0x05 && op1 == 0xE0) || (op0 == 0x20 && op1 == 0x92);
}

uint32_t read_u32_le(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool same_endpoints(const EndpointsEntry& entry, const capture::CapturedSegment& segment) {
    // The ports first: they tell a connection's two directions apart.
    return entry.ports[0] == segment.src_port && entry.ports[1] == segment.dst_port && entry.pair &&
           entry.addresses[0] == segment.src_ip && entry.addresses[1] == segment.dst_ip;
}

// The slot of an entry not among the recent two: found in the table, or
// taken for it, free or new.
[[gnu::noinline]] uint32_t find_endpoints_slot(ReplayRecorder& recorder, const capture::CapturedSegment& segment) {
    auto& table = recorder.endpoints;
    uint32_t free_slot = 0;
    for (uint32_t i = 1; i <= table.size(); ++i) {
        if (same_endpoints(table[i - 1], segment)) return i;
        if (free_slot == 0 && !table[i - 1].pair) free_slot = i;
    }
    Endpoints pair{capture::address_text(segment.src_ip), capture::address_text(segment.dst_ip)};
    if (free_slot == 0) {
        table.emplace_back();
        free_slot = static_cast<uint32_t>(table.size());
    }
    EndpointsEntry& entry = table[free_slot - 1];
    entry.pair = std::make_shared<const Endpoints>(std::move(pair));
    entry.addresses = {segment.src_ip, segment.dst_ip};
    entry.ports = {segment.src_port, segment.dst_port};
    return free_slot;
}

// The slot (1 + index) of the segment's addresses and ports, one more frame
// counted on it.
uint32_t endpoints_slot(ReplayRecorder& recorder, const capture::CapturedSegment& segment) {
    auto& table = recorder.endpoints;
    auto& recent = recorder.recent_endpoints;
    if (recent[0] != 0 && same_endpoints(table[recent[0] - 1], segment)) {
        ++table[recent[0] - 1].uses;
        return recent[0];
    }
    // The newer entry goes first, so a connection's two directions both stay.
    if (recent[1] != 0 && same_endpoints(table[recent[1] - 1], segment)) {
        std::swap(recent[0], recent[1]);
    } else if (const uint32_t slot = find_endpoints_slot(recorder, segment); slot != recent[0]) {
        recent[1] = recent[0];
        recent[0] = slot;
    }
    ++table[recent[0] - 1].uses;
    return recent[0];
}

// Counts one more stored frame, numbered `sequence`, at `at_ms`; drops the
// runs that no held frame is in any more. Answers its time step.
int32_t note_stored_frame(FrameRing& ring, uint64_t sequence, int64_t at_ms) {
    auto& runs = ring.runs;
    if (runs.size() > 1) {
        const uint64_t oldest_held = ring.stored - ring.size();
        size_t gone = 0;
        while (gone + 1 < runs.size() && runs[gone + 1].first_stored <= oldest_held) ++gone;
        if (gone > 0) runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(gone));
    }
    const uint64_t at = ring.stored++;
    if (!runs.empty()) {
        const SequenceRun& run = runs.back();
        int64_t step = 0;
        if (run.first_sequence + (at - run.first_stored) == sequence &&
            !__builtin_sub_overflow(at_ms, run.base_ms, &step) && step >= INT32_MIN && step <= INT32_MAX) {
            return static_cast<int32_t>(step);
        }
    }
    runs.push_back(SequenceRun{at, sequence, at_ms});
    return 0;
}

// Copies a frame's bytes; the short ones most frames have without a call.
inline void copy_frame_bytes(uint8_t* to, const uint8_t* from, uint32_t n) {
    if (n >= 16 && n <= 32) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8 && n < 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else {
        std::memcpy(to, from, n);
    }
}

// Whether `n` bytes at `a` and `b` are the same. Short runs are read with
// plain loads inside the run: the C library's compare reads them with
// masked loads that cover bytes past the run, and on a long session those
// loads of bytes just written stalled for most of the compare's time.
[[gnu::always_inline]] inline bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    if (n > 32) return std::memcmp(a, b, n) == 0;
    auto word = [](const uint8_t* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (n >= 8) {
        for (size_t i = 0; i + 8 <= n; i += 8) {
            if (word(a + i) != word(b + i)) return false;
        }
        return word(a + n - 8) == word(b + n - 8);
    }
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Whether the byte ring holds `bytes` at offset `at`, running on at its start.
bool ring_holds(const uint8_t* ring, uint32_t at, std::span<const uint8_t> bytes) {
    const size_t first = std::min<size_t>(bytes.size(), kReplayByteRingSize - at);
    return same_bytes(ring + at, bytes.data(), first) && same_bytes(ring, bytes.data() + first, bytes.size() - first);
}

// Whether the stream's next unmatched bytes are `bytes`, close enough to
// the tail that they stay until a frame sharing them is evicted.
bool stream_holds(const FrameRing& ring, const StreamBytes& stream, std::span<const uint8_t> bytes) {
    return bytes.size() <= stream.left && ring.written - stream.pos <= kSharedFrameReach &&
           ring_holds(ring.bytes.get(), stream.at, bytes);
}

void consume(StreamBytes& stream, uint32_t n) {
    const uint64_t at = uint64_t{stream.at} + n;
    stream.at = static_cast<uint32_t>(at >= kReplayByteRingSize ? at - kReplayByteRingSize : at);
    stream.pos += n;
    stream.left -= n;
}

// The offset of a server frame's bytes where its segment left them, or
// nothing when the frame is to be copied.
[[gnu::noinline]] std::optional<uint32_t> shared_frame_offset_slow(FrameRing& ring, std::span<const uint8_t> bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    if (StreamBytes& before = ring.before; before.left > 0) {
        if (n <= before.left && stream_holds(ring, before, bytes)) {
            const uint32_t at = before.at;
            consume(before, n);
            return at;
        }
        if (n > before.left && stream_holds(ring, ring.stream, bytes.subspan(before.left))) {
            // Its start before the break, its end after it: copied.
            consume(ring.stream, n - before.left);
            before.left = 0;
            return std::nullopt;
        }
        before.left = 0;
    }
    if (!stream_holds(ring, ring.stream, bytes)) return std::nullopt;
    const uint32_t at = ring.stream.at;
    consume(ring.stream, n);
    return at;
}

// The same, with the common case in line: no break behind the stream, and
// the frame's bytes in one run of it that does not wrap at the ring's end.
inline std::optional<uint32_t> shared_frame_offset(FrameRing& ring, std::span<const uint8_t> bytes) {
    StreamBytes& stream = ring.stream;
    const auto n = static_cast<uint32_t>(bytes.size());
    if (ring.before.left == 0 && n <= stream.left && ring.written - stream.pos <= kSharedFrameReach &&
        n <= kReplayByteRingSize - stream.at) {
        if (!same_bytes(ring.bytes.get() + stream.at, bytes.data(), n)) return std::nullopt;
        const uint32_t at = stream.at;
        consume(stream, n);
        return at;
    }
    return shared_frame_offset_slow(ring, bytes);
}

// A server segment's bytes, just written at `at`: they extend the stream
// when nothing else came between, else begin it again.
void note_server_bytes(FrameRing& ring, uint32_t at, uint64_t pos, uint32_t length) {
    StreamBytes& stream = ring.stream;
    if (stream.left > 0 && stream.pos + stream.left == pos && pos - stream.pos <= kSharedFrameReach) {
        stream.left += length;
        return;
    }
    // Bytes left far behind are out of step; they are not searched.
    ring.before = stream.left > 0 && pos - stream.pos <= kSharedFrameReach ? stream : StreamBytes{};
    stream = StreamBytes{pos, at, length};
}

void release_endpoints(ReplayRecorder& recorder, uint32_t slot) {
    if (slot == 0) return;
    EndpointsEntry& entry = recorder.endpoints[slot - 1];
    if (--entry.uses == 0) entry.pair.reset();
}

// Out of the per-frame path: few frames carry a gauge or a target.
[[gnu::noinline]] void record_gauge_event(ReplayRecorder& recorder, std::span<const uint8_t> bytes, int64_t at_ms) {
    if (auto event = decode_boss_gauge_frame(bytes, at_ms)) push_replay_event(recorder, std::move(*event));
}

// Evicts the oldest frames, with their details, until `length` more bytes
// and one more frame fit.
[[gnu::noinline]] void make_room(ReplayRecorder& recorder, uint32_t length) {
    FrameRing& ring = recorder.frame_ring;
    while (!ring.empty() &&
           (recorder.frame_bytes + length > kReplayFrameByteLimit || ring.size() >= kReplayFrameLimit)) {
        const FrameRecord& oldest = ring.front();
        recorder.frame_bytes -= oldest.length;
        raise_available_from(recorder, ring.at_ms(0));
        if (oldest.detailed) {
            release_endpoints(recorder, ring.details.front().endpoints);
            ring.details.pop_front();
        }
        ring.records.pop_front();
    }
}

}  // namespace

const SequenceRun& FrameRing::run_of(size_t i) const {
    const uint64_t at = stored - size() + i;
    // Nearly always one run: no search.
    if (runs.size() == 1) return runs.front();
    auto run = std::upper_bound(runs.begin(), runs.end(), at,
                                [](uint64_t n, const SequenceRun& r) { return n < r.first_stored; });
    return *--run;
}

uint64_t FrameRing::sequence(size_t i) const {
    const SequenceRun& run = run_of(i);
    return run.first_sequence + (stored - size() + i - run.first_stored);
}

int64_t FrameRing::at_ms(size_t i) const { return run_of(i).base_ms + records[i].at_step; }

// In huge pages where the system allows, so filling a ring takes few page
// faults.
void* reserve_ring_memory(size_t size) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    madvise(memory, size, MADV_HUGEPAGE);
    return memory;
}

void release_ring_memory(void* memory, size_t size) { munmap(memory, size); }

HitEvent unpack_hit(const PackedHit& packed) {
    HitEvent hit;
    hit.at_ms = packed.at_ms;
    hit.actor = packed.actor;
    hit.target = packed.target;
    hit.skill = packed.skill;
    hit.damage_type = packed.damage_type;
    hit.amount = packed.amount;
    hit.multi_hits = packed.multi_hits;
    hit.multi_damage = packed.multi_damage;
    hit.owner_hint = packed.owner_hint;
    hit.dot = (packed.marks & 1) != 0;
    hit.heal = (packed.marks & 2) != 0;
    hit.resource_kind = packed.resource_kind;
    hit.critical = (packed.marks & 4) != 0;
    for (size_t k = 0; k < hit.flags.size(); ++k) hit.flags[k] = ((packed.marks >> (3 + k)) & 1) != 0;
    return hit;
}

Event EventRing::operator[](size_t i) const {
    // The other kinds held before it: found by their numbers, in order.
    const uint64_t number = dropped_ + i;
    size_t low = 0;
    size_t high = others_.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (others_[mid].number < number) low = mid + 1;
        else high = mid;
    }
    if (low < others_.size() && others_[low].number == number) return others_[low].event;
    return unpack_hit(hits_[i - low]);
}

int64_t EventRing::front_time_ms() const {
    return front_is_other() ? event_time_ms(others_.front().event) : hits_.front().at_ms;
}

void EventRing::push_back(const Event& event) {
    if (const auto* hit = std::get_if<HitEvent>(&event)) {
        push_back(*hit);
        return;
    }
    others_.push_back(Other{dropped_ + size(), event});
}

void drop_oldest_replay_event(ReplayRecorder& recorder) {
    raise_available_from(recorder, recorder.event_ring.front_time_ms());
    recorder.event_ring.pop_front();
}

void push_replay_event(ReplayRecorder& recorder, Event event) {
    if (recorder.disabled) return;
    if (recorder.event_ring.size() >= kReplayEventLimit) drop_oldest_replay_event(recorder);
    recorder.event_ring.push_back(event);
}

std::string_view direction_name(FrameDirection direction) {
    switch (direction) {
        case FrameDirection::ServerFrame: return kServerFrame;
        case FrameDirection::ServerTcp: return kServerTcp;
        case FrameDirection::ClientTcp: break;
    }
    return kClientTcp;
}

void record_replay_frame(ReplayRecorder& recorder, std::span<const uint8_t> bytes, int64_t at_ms,
                         FrameDirection direction) {
    if (recorder.disabled) return;
    if (direction == FrameDirection::ServerFrame && may_carry_gauge(bytes)) record_gauge_event(recorder, bytes, at_ms);
    if (!recorder.first_frame_ms) recorder.first_frame_ms = at_ms;
    const uint64_t sequence = ++recorder.frame_sequence;
    if (bytes.size() > kReplayFrameByteLimit) {
        raise_available_from(recorder, at_ms);
        return;
    }
    FrameRing& ring = recorder.frame_ring;
    const auto length = static_cast<uint32_t>(bytes.size());
    if (recorder.frame_bytes + length > kReplayFrameByteLimit || ring.size() >= kReplayFrameLimit) {
        make_room(recorder, length);
    }
    if (!ring.bytes) ring.bytes.reset(static_cast<uint8_t*>(reserve_ring_memory(kReplayByteRingSize)));
    const int32_t step = note_stored_frame(ring, sequence, at_ms);
    recorder.frame_bytes += length;
    if (direction == FrameDirection::ServerFrame && length > 0 && (ring.stream.left | ring.before.left) != 0) {
        if (const auto shared = shared_frame_offset(ring, bytes)) {
            ring.records.push_back(FrameRecord{*shared, length, static_cast<uint32_t>(direction), 0, 0, step});
            return;
        }
    }
    const uint32_t at = ring.byte_tail;
    ring.records.push_back(FrameRecord{at, length, static_cast<uint32_t>(direction), 0, 0, step});
    // The evictions left room for it after the tail (a shared frame's bytes
    // are at most kSharedFrameReach behind the tail when it is stored, so
    // the ring's extra room covers them); a frame that does not fit before
    // the end of the byte ring runs on at its start.
    if (length > 0) {
        const uint32_t first = std::min(length, static_cast<uint32_t>(kReplayByteRingSize - at));
        copy_frame_bytes(ring.bytes.get() + at, bytes.data(), first);
        if (first < length) std::memcpy(ring.bytes.get(), bytes.data() + first, length - first);
        // Both are below the ring's size, so one subtraction wraps the sum.
        const uint64_t tail = uint64_t{at} + length;
        ring.byte_tail = static_cast<uint32_t>(tail >= kReplayByteRingSize ? tail - kReplayByteRingSize : tail);
        if (direction == FrameDirection::ServerTcp) note_server_bytes(ring, at, ring.written, length);
        ring.written += length;
    }
}

void record_replay_segment(ReplayRecorder& recorder, const capture::CapturedSegment& segment,
                           FrameDirection direction) {
    if (recorder.disabled) return;
    FrameRing& ring = recorder.frame_ring;
    const uint64_t before = ring.stored;
    record_replay_frame(recorder, segment.payload, segment.captured_at_ms, direction);
    // Details land only on the frame this call added, never on an older one.
    if (ring.stored != before + 1) return;
    const uint32_t endpoints = endpoints_slot(recorder, segment);
    ring.records.back().detailed = 1;
    ring.details.push_back(SegmentDetails{{segment.seq, segment.ack}, endpoints, static_cast<uint32_t>(before)});
}

namespace {

RawFrame raw_frame_at(const ReplayRecorder& recorder, size_t place, const SegmentDetails* details) {
    const FrameRing& ring = recorder.frame_ring;
    const FrameRecord& record = ring[place];
    RawFrame frame;
    const SequenceRun& run = ring.run_of(place);
    frame.at_ms = run.base_ms + record.at_step;
    frame.sequence = run.first_sequence + (ring.stored - ring.size() + place - run.first_stored);
    frame.direction = direction_name(static_cast<FrameDirection>(record.direction));
    if (details) {
        const EndpointsEntry& entry = recorder.endpoints[details->endpoints - 1];
        frame.flow = entry.ports;
        frame.tcp = details->tcp;
        frame.endpoints = entry.pair;
    }
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    const uint32_t length = record.length;
    if (length > 0) {
        // The bytes may run on at the ring's start.
        const uint8_t* start = ring.bytes.get() + record.offset;
        const uint32_t first = std::min(length, static_cast<uint32_t>(kReplayByteRingSize - record.offset));
        bytes->reserve(length);
        bytes->insert(bytes->end(), start, start + first);
        bytes->insert(bytes->end(), ring.bytes.get(), ring.bytes.get() + (length - first));
    }
    frame.bytes = std::move(bytes);
    return frame;
}

}  // namespace

const SegmentDetails* FrameRing::details_of(size_t i) const {
    if (!records[i].detailed) return nullptr;
    // The entries are in the order of their frames: search by how far each
    // frame is from the oldest held one.
    const auto oldest = static_cast<uint32_t>(stored - size());
    const auto want = static_cast<uint32_t>(i);
    size_t low = 0;
    size_t high = details.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (details[mid].stored - oldest < want) low = mid + 1;
        else high = mid;
    }
    return &details[low];
}

RawFrame raw_frame_of(const ReplayRecorder& recorder, const FrameRecord& record) {
    const FrameRing& ring = recorder.frame_ring;
    const size_t place = ring.records.place_of(record);
    return raw_frame_at(recorder, place, ring.details_of(place));
}

std::vector<RawFrame> copy_raw_frames(const ReplayRecorder& recorder, int64_t from_ms, int64_t to_ms) {
    const FrameRing& ring = recorder.frame_ring;
    const auto inside = [&](size_t i) {
        const int64_t at = ring.at_ms(i);
        return at >= from_ms && at <= to_ms;
    };
    size_t n = 0;
    for (size_t i = 0; i < ring.size(); ++i) n += inside(i) ? 1 : 0;
    std::vector<RawFrame> frames;
    frames.reserve(n);
    // One walk over both rings: the details follow their frames in order.
    size_t detail = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
        const FrameRecord& record = ring[i];
        const SegmentDetails* details = record.detailed ? &ring.details[detail++] : nullptr;
        if (inside(i)) frames.push_back(raw_frame_at(recorder, i, details));
    }
    return frames;
}

std::optional<Event> decode_boss_gauge_frame(std::span<const uint8_t> frame, int64_t at_ms) {
    if (frame.empty()) return std::nullopt;
    size_t cursor = 0;
    uint32_t length = 0;
    if (!read_varint_u32(frame, cursor, length)) return std::nullopt;
    const size_t d = cursor;
    if (uint64_t{length} + d != uint64_t{frame.size()} + 4) return std::nullopt;
    if (frame.size() < d + 2) return std::nullopt;
    const uint8_t op0 = frame[d];
    const uint8_t op1 = frame[d + 1];
    cursor = d + 2;
    if (op0 == 0x05 && op1 == 0xE0) {
        uint32_t actor = 0;
        if (!read_varint_u32(frame, cursor, actor)) return std::nullopt;
        if (static_cast<int32_t>(actor) <= 0) return std::nullopt;
        const size_t rest = frame.size() - cursor;
        const uint8_t* body = frame.data() + cursor;
        GaugeEvent gauge;
        gauge.at_ms = at_ms;
        gauge.actor = static_cast<int32_t>(actor);
        if (rest == 3 && body[0] == 0x00 && body[1] == 0x03 && body[2] == 0x02) {
            gauge.state = GaugeState::Broken;
            return gauge;
        }
        if (rest != 11 || body[0] != 0x03 || body[1] != 0x01) return std::nullopt;
        const uint32_t maximum = read_u32_le(body + 2);
        const uint32_t value = read_u32_le(body + 6);
        switch (body[10]) {
            case 0: gauge.state = GaugeState::Unknown; break;
            case 2: gauge.state = GaugeState::Open; break;
            case 3: gauge.state = GaugeState::Locked; break;
            default: return std::nullopt;
        }
        if (maximum == 0 || value > maximum) return std::nullopt;
        gauge.value = value;
        gauge.maximum = maximum;
        return gauge;
    }
    if (op0 == 0x20 && op1 == 0x92) {
        uint32_t target = 0;
        if (!read_varint_u32(frame, cursor, target)) return std::nullopt;
        if (target > 0x7FFF'FFFFu || cursor != frame.size()) return std::nullopt;
        BossTargetEvent event;
        event.at_ms = at_ms;
        if (target != 0) event.target = static_cast<int32_t>(target);
        return event;
    }
    return std::nullopt;
}

void reset_replay_recorder(ReplayRecorder& recorder, bool disabled) {
    recorder = ReplayRecorder{};  // frees the rings' memory too
    recorder.disabled = disabled;
}

void apply_replay_wanted_state(ReplayRecorder& recorder, bool replay_enabled, bool pvp_targets_mode) {
    const bool wanted_disabled = !replay_enabled || pvp_targets_mode;
    if (recorder.disabled != wanted_disabled) reset_replay_recorder(recorder, wanted_disabled);
}

}  // namespace replay
