#pragma once
// The replay recorder kept inside the combat store: bounded rings of replay
// events and of raw frames and segments, so that a saved boss fight can be
// played back. No lock of its own: every call runs under the store's lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "replay/replay_data.h"
#include "replay/replay_event.h"

namespace capture {
struct CapturedSegment;
}

namespace replay {

inline constexpr size_t kReplayEventLimit = 262'144;
inline constexpr size_t kReplayFrameLimit = 1'048'576;
inline constexpr uint64_t kReplayFrameByteLimit = 100'663'296;

// How far behind the byte ring's tail a server frame's bytes may start and
// still be shared with the TCP segment that brought them (FrameRing::stream).
inline constexpr uint32_t kSharedFrameReach = 1 << 20;
// The byte ring: the byte cap plus that reach, so that a shared frame's
// bytes outlive the segment they came with for as long as the frame is held.
inline constexpr uint64_t kReplayByteRingSize = kReplayFrameByteLimit + kSharedFrameReach;
static_assert(kReplayByteRingSize < (uint64_t{1} << 32));

enum class FrameDirection : uint8_t { ServerFrame, ServerTcp, ClientTcp };

// "serverFrame", "serverTcp" or "clientTcp".
std::string_view direction_name(FrameDirection direction);

// One held frame. Fixed size, so recording a frame allocates nothing: the
// bytes live in the recorder's byte ring, the sequence number and the time
// follow from the frame's place and its run (FrameRing::sequence, at_ms),
// and a segment's TCP numbers, ports and addresses are kept apart
// (FrameRing::details), so that the server's game frames, most of the
// frames, take no room for them.
struct FrameRecord {
    uint32_t offset;  // into the byte ring; the bytes may run on at its start
    uint32_t length : 27;
    uint32_t direction : 2;  // a FrameDirection
    uint32_t detailed : 1;   // whether it has an entry in FrameRing::details
    // Named and set, so that a new record is written whole, never read first.
    uint32_t spare : 2 = 0;
    int32_t at_step;  // its time less its run's base_ms
};
static_assert(sizeof(FrameRecord) == 12 && kReplayFrameByteLimit < (uint64_t{1} << 27));

// What one held segment carries beyond its bytes.
struct SegmentDetails {
    std::array<uint32_t, 2> tcp;
    uint32_t endpoints;  // 1 + the index of its addresses and ports in the table
    // The low bits of how many frames were stored before its frame: with far
    // fewer than 2^32 frames held, they find the entry from the frame's place.
    uint32_t stored;
};
static_assert(sizeof(SegmentDetails) == 16);

// Memory for a ring's array, mapped rather than allocated: its pages are
// backed only when first written. Given back with release_ring_memory.
void* reserve_ring_memory(size_t size);
void release_ring_memory(void* memory, size_t size);
template <class T, size_t N>
struct RingMemoryRelease {
    void operator()(T* memory) const { release_ring_memory(memory, N * sizeof(T)); }
};

// At most N items oldest first, in one array reserved whole on the first
// push: its pages are backed only as the ring first writes them, so pushing
// allocates nothing and, once the ring is full, touches no new memory.
template <class T, size_t N>
class FixedRing {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;
        const_iterator() = default;
        const_iterator(const FixedRing* ring, size_t place) : ring_(ring), place_(place) {}
        reference operator*() const { return (*ring_)[place_]; }
        pointer operator->() const { return &(*ring_)[place_]; }
        const_iterator& operator++() {
            ++place_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++place_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return place_ == other.place_; }

    private:
        const FixedRing* ring_ = nullptr;
        size_t place_ = 0;
    };

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const T& operator[](size_t i) const { return slots_[(head_ + i) % N]; }
    // The place (0 = oldest) of an item held in this ring.
    size_t place_of(const T& item) const { return (static_cast<size_t>(&item - slots_.get()) + N - head_) % N; }
    const T& at(size_t i) const {
        if (i >= count_) throw std::out_of_range("FixedRing::at");
        return (*this)[i];
    }
    const T& front() const { return (*this)[0]; }
    const T& back() const { return (*this)[count_ - 1]; }
    T& back() { return slots_[(head_ + count_ - 1) % N]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count_); }
    // The reserved array; null until the first push.
    const T* data() const { return slots_.get(); }

    // The caller drops the oldest first when the ring is full.
    T& push_back(const T& item) { return emplace_back(item); }
    // Built in its slot: a large item is not copied once more on the way.
    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (!slots_) slots_.reset(static_cast<T*>(reserve_ring_memory(N * sizeof(T))));
        T* slot = &slots_[(head_ + count_) % N];
        std::construct_at(slot, std::forward<Args>(args)...);
        ++count_;
        return *slot;
    }
    void pop_front() {
        head_ = (head_ + 1) % N;
        --count_;
    }

private:
    std::unique_ptr<T[], RingMemoryRelease<T, N>> slots_;
    size_t head_ = 0;  // place of the oldest item
    size_t count_ = 0;
};

// Frames stored one after another take consecutive sequence numbers: only a
// refused frame leaves a gap. So the numbers are kept per run of frames
// stored without a gap, not per frame, and so are the times, as steps from
// the run's first: a run is added only with the first frame, after a
// refused one and for a time more than 2^31 ms from the run's first.
struct SequenceRun {
    uint64_t first_stored;    // how many frames were stored before the run's first
    uint64_t first_sequence;  // the sequence number of the run's first frame
    int64_t base_ms;          // the time of the run's first frame
};

// Server TCP bytes in the byte ring that no server frame has been found in
// yet, contiguous from `at`.
struct StreamBytes {
    uint64_t pos = 0;   // bytes written to the ring before the first of them
    uint32_t at = 0;    // its offset in the ring
    uint32_t left = 0;  // how many
};

// The held frames oldest first, the details of those that came as segments,
// and their bytes in one ring of bytes reserved whole with the first frame:
// memory grows with what is held, up to the frame and byte caps, and stays
// flat once the rings wrap. A server frame split from the server's TCP bytes
// is held twice, as part of its segment and on its own: when its bytes are
// found where the segment left them, its record points there and nothing is
// copied. The caps count every frame's bytes as if copied, so which frames
// are held never depends on what is shared.
struct FrameRing {
    FixedRing<FrameRecord, kReplayFrameLimit> records;
    // One entry per held frame with `detailed` set, oldest first: it goes
    // with its frame, so it can never fill before the records do.
    FixedRing<SegmentDetails, kReplayFrameLimit> details;
    std::unique_ptr<uint8_t[], RingMemoryRelease<uint8_t, kReplayByteRingSize>> bytes;
    uint32_t byte_tail = 0;  // where the next frame's bytes go
    uint64_t written = 0;    // bytes written to the byte ring since the last reset
    // The server's TCP bytes not yet matched to its frames; `before` is what
    // was left of them when bytes of another kind broke the run (a frame
    // split there is copied, and the stream goes on in step after it).
    StreamBytes stream;
    StreamBytes before;
    uint64_t stored = 0;     // frames stored since the last reset
    // Oldest first; the first covers the oldest held frame (older runs go).
    std::vector<SequenceRun> runs;

    // The sequence number and the time of the held frame at place i (0 = oldest).
    uint64_t sequence(size_t i) const;
    int64_t at_ms(size_t i) const;
    uint64_t sequence_of(const FrameRecord& record) const { return sequence(records.place_of(record)); }
    // The run of the held frame at place i.
    const SequenceRun& run_of(size_t i) const;
    // The details of the held frame at place i, null for a frame without.
    const SegmentDetails* details_of(size_t i) const;
    size_t size() const { return records.size(); }
    bool empty() const { return records.empty(); }
    const FrameRecord& operator[](size_t i) const { return records[i]; }
    const FrameRecord& front() const { return records.front(); }
    const FrameRecord& back() const { return records.back(); }
};

// A hit event as the event ring holds it: 48 bytes where an Event takes 64,
// and most held events are hits.
struct PackedHit {
    int64_t at_ms;
    int64_t amount;
    int32_t actor;
    int32_t target;
    int32_t skill;
    int32_t damage_type;
    int32_t multi_hits;
    int32_t multi_damage;
    int32_t owner_hint;
    uint8_t marks;  // bit 0 dot, 1 heal, 2 critical, 3 + k flags[k]
    uint8_t resource_kind;
    // Named and set, so that a new item is written whole, never read first.
    uint16_t spare = 0;
};
static_assert(sizeof(PackedHit) == 48);

// Inline: the hit path builds its event and packs it in one go.
inline PackedHit pack_hit(const HitEvent& hit) {
    const auto bit = [](bool on, int k) { return static_cast<uint32_t>(on) << k; };
    const auto marks = static_cast<uint8_t>(bit(hit.dot, 0) | bit(hit.heal, 1) | bit(hit.critical, 2) |
                                            bit(hit.flags[0], 3) | bit(hit.flags[1], 4) | bit(hit.flags[2], 5) |
                                            bit(hit.flags[3], 6) | bit(hit.flags[4], 7));
    return PackedHit{hit.at_ms,      hit.amount,       hit.actor,      hit.target,
                     hit.skill,      hit.damage_type,  hit.multi_hits, hit.multi_damage,
                     hit.owner_hint, marks,            hit.resource_kind};
}
HitEvent unpack_hit(const PackedHit& hit);

// The held events oldest first, answered as Events (copies). The hits are
// held packed in a ring of their own; the other kinds, fewer, in another
// with the number of each among all events pushed, which places them
// between the hits.
class EventRing {
    struct Other {
        uint64_t number;  // events pushed before it since the last reset
        Event event;
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Event;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Event;
        const_iterator() = default;
        const_iterator(const EventRing* ring, size_t place, size_t others)
            : ring_(ring), place_(place), others_(others) {}
        Event operator*() const {
            if (is_other()) return ring_->others_[others_].event;
            return unpack_hit(ring_->hits_[place_ - others_]);
        }
        const_iterator& operator++() {
            others_ += is_other() ? 1 : 0;
            ++place_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return place_ == other.place_; }

    private:
        bool is_other() const {
            return others_ < ring_->others_.size() && ring_->others_[others_].number == ring_->dropped_ + place_;
        }
        const EventRing* ring_ = nullptr;
        size_t place_ = 0;
        size_t others_ = 0;  // other kinds before place_
    };

    size_t size() const { return hits_.size() + others_.size(); }
    bool empty() const { return size() == 0; }
    Event operator[](size_t i) const;
    Event at(size_t i) const {
        if (i >= size()) throw std::out_of_range("EventRing::at");
        return (*this)[i];
    }
    Event front() const { return front_is_other() ? others_.front().event : Event(unpack_hit(hits_.front())); }
    Event back() const {
        const bool other = !others_.empty() && others_.back().number == dropped_ + size() - 1;
        return other ? others_.back().event : Event(unpack_hit(hits_.back()));
    }
    int64_t front_time_ms() const;
    const_iterator begin() const { return const_iterator(this, 0, 0); }
    const_iterator end() const { return const_iterator(this, size(), others_.size()); }

    // The caller drops the oldest first when the ring is full.
    void push_back(const Event& event);
    void push_back(const HitEvent& hit) { hits_.push_back(pack_hit(hit)); }
    // One kind other than a hit, built straight in its slot.
    template <class Kind>
    void push_kind(const Kind& event) {
        others_.emplace_back(Other{dropped_ + size(), Event(std::in_place_type<Kind>, event)});
    }
    void pop_front() {
        if (front_is_other()) {
            others_.pop_front();
        } else {
            hits_.pop_front();
        }
        ++dropped_;
    }

private:
    bool front_is_other() const { return !others_.empty() && others_.front().number == dropped_; }

    FixedRing<PackedHit, kReplayEventLimit> hits_;
    FixedRing<Other, kReplayEventLimit> others_;
    uint64_t dropped_ = 0;  // events dropped from the front since the last reset
};

// The addresses and ports shared by the held segments that carry them (a
// connection's direction); a slot whose last frame is gone is freed and
// reused. The ports live here rather than with every segment.
struct EndpointsEntry {
    std::shared_ptr<const Endpoints> pair;  // null in a free slot
    std::array<std::optional<uint32_t>, 2> addresses;  // what `pair` is the text of
    std::array<uint16_t, 2> ports{};
    uint64_t uses = 0;
};

struct ReplayRecorder {
    // Time of the first frame offered since the last reset, stored or not.
    std::optional<int64_t> first_frame_ms;
    // Raised to the time of every lost item (evicted or refused); the
    // recorder's contents are complete only from here on.
    std::optional<int64_t> available_from_ms;
    EventRing event_ring;
    FrameRing frame_ring;
    uint64_t frame_bytes = 0;     // payload bytes now in `frame_ring`
    uint64_t frame_sequence = 0;  // frames offered since the last reset
    std::vector<EndpointsEntry> endpoints;
    // The slots of the latest two entries (1 + index, 0 for none): a
    // connection's two directions are found without a search.
    std::array<uint32_t, 2> recent_endpoints{};
    bool disabled = false;
};

// Appends one event unless switched off; a full ring drops its oldest.
void push_replay_event(ReplayRecorder& recorder, Event event);

template <class Kind, class Variant>
inline constexpr bool kIsAlternativeOf = false;
template <class Kind, class... Kinds>
inline constexpr bool kIsAlternativeOf<Kind, std::variant<Kinds...>> = (std::is_same_v<Kind, Kinds> || ...);

// Drops the oldest event of a full ring.
void drop_oldest_replay_event(ReplayRecorder& recorder);

// The same for an event of one kind (a hit, most often), built straight in
// its slot rather than first as an Event and then copied into the ring.
template <class Kind>
    requires kIsAlternativeOf<Kind, Event>
void push_replay_event(ReplayRecorder& recorder, const Kind& event) {
    if (recorder.disabled) return;
    if (recorder.event_ring.size() >= kReplayEventLimit) drop_oldest_replay_event(recorder);
    if constexpr (std::is_same_v<Kind, HitEvent>) {
        recorder.event_ring.push_back(event);
    } else {
        recorder.event_ring.push_kind(event);
    }
}

// Records one frame: a "serverFrame" is first decoded for a boss gauge or
// target event; every frame offered takes a sequence number; a frame over
// the byte budget is refused; the oldest frames make room by count and bytes.
void record_replay_frame(ReplayRecorder& recorder, std::span<const uint8_t> bytes, int64_t at_ms,
                         FrameDirection direction);

// Records a captured segment's payload with its capture time, then gives the
// frame just added the segment's ports, TCP numbers and addresses.
void record_replay_segment(ReplayRecorder& recorder, const capture::CapturedSegment& segment,
                           FrameDirection direction);

// The held frame (one of the ring's records) as a saved replay keeps it, its
// bytes copied out.
RawFrame raw_frame_of(const ReplayRecorder& recorder, const FrameRecord& record);

// Copies of the held frames with from_ms <= time <= to_ms, oldest first.
std::vector<RawFrame> copy_raw_frames(const ReplayRecorder& recorder, int64_t from_ms, int64_t to_ms);

// The boss gauge (05 E0) or boss target (20 92) event one whole server frame
// carries, or nothing. Reads only within the frame.
std::optional<Event> decode_boss_gauge_frame(std::span<const uint8_t> frame, int64_t at_ms);

// Empties the recorder, freeing what it held, and sets whether it is
// switched off.
void reset_replay_recorder(ReplayRecorder& recorder, bool disabled);

// Recording is on exactly when the replay feature is on and the target mode
// is not pvpTargets. Resets the recorder when that differs from its state;
// the performance profile, the target-mode change and the character switch
// all go through here.
void apply_replay_wanted_state(ReplayRecorder& recorder, bool replay_enabled, bool pvp_targets_mode);

}  // namespace replay
