#pragma once
// A pass's hit timeline: runs of hits one after the other, each run a range
// of a shared buffer. The all-targets mode keeps every fight's hits from
// pass to pass; a timeline made of runs over them costs a few words a row
// instead of a copy of every hit of the session, and only the rDPS credit,
// where it has effects to credit, lays the hits out in one piece.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace analysis {

// One hit of a timeline: its time, its value (a hit sample's amount) and
// the store's per-hit byte (read as the critical marker). 16 bytes: a pass
// copies, merges and walks every hit of the selected targets.
struct HitEvent {
    int64_t time_ms = 0;
    int32_t value = 0;
    uint8_t kind = 0;
    bool operator==(const HitEvent&) const = default;
};
using HitEvents = std::vector<HitEvent>;

class HitTimeline {
public:
    struct Run {
        std::shared_ptr<HitEvents> events;
        uint32_t begin = 0;
        uint32_t end = 0;
        // The buffer is this timeline's own room, written only through it:
        // hits pushed at its end extend the run in place.
        bool held = false;
    };

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = HitEvent;
        using difference_type = std::ptrdiff_t;
        using pointer = const HitEvent*;
        using reference = const HitEvent&;
        const_iterator() = default;
        reference operator*() const { return *at_; }
        pointer operator->() const { return at_; }
        const_iterator& operator++() {
            if (++at_ == run_end_) enter(run_ + 1);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        friend class HitTimeline;
        const_iterator(const Run* run, const Run* last) : last_(last) { enter(run); }
        void enter(const Run* run) {
            run_ = run;
            if (run_ == last_) {
                at_ = nullptr;
                run_end_ = nullptr;
                return;
            }
            at_ = run_->events->data() + run_->begin;
            run_end_ = run_->events->data() + run_->end;
        }
        const Run* run_ = nullptr;
        const Run* last_ = nullptr;
        const HitEvent* at_ = nullptr;
        const HitEvent* run_end_ = nullptr;
    };

    HitTimeline() = default;
    HitTimeline(std::initializer_list<HitEvent> events);
    // A copy shares the runs; neither holds the room after.
    HitTimeline(const HitTimeline& other);
    HitTimeline& operator=(const HitTimeline& other);
    HitTimeline(HitTimeline&&) noexcept = default;
    HitTimeline& operator=(HitTimeline&&) noexcept = default;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const_iterator begin() const { return {runs_.data(), runs_.data() + runs_.size()}; }
    const_iterator end() const { return {}; }
    const std::vector<Run>& runs() const { return runs_; }

    void push_back(const HitEvent& event);
    // Hits [begin, end) of a shared buffer, not copied; a run that follows
    // on from the last one in the same buffer joins it.
    void append(const std::shared_ptr<HitEvents>& events, size_t begin, size_t end);
    void append(const HitTimeline& other);
    void append(HitTimeline&& other);
    // The room at the end for hits pushed one by one, `count` more made;
    // `grown` then takes what was pushed into the timeline.
    HitEvents& room(size_t count);
    void grown();
    // The last run, where `grown` made it.
    const Run& last_run() const { return runs_.back(); }

    // The hits in one piece, appended to `out`.
    void copy_to(HitEvents& out) const;
    // The hits in one piece: the room itself where it alone holds them.
    HitEvents take() &&;

private:
    std::vector<Run> runs_;
    size_t size_ = 0;
};

}  // namespace analysis
