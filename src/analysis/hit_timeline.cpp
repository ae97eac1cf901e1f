/*
 * Holds a sequence of hits as runs, each a half-open index range into a shared event vector, so
 * joining timelines shares vectors instead of copying hits. New hits are written only into a run
 * marked `held`: `room` supplies its vector, and `grown` must follow the write to bring the run's
 * end and `size_` up to date. `copy_to` and `take` flatten the runs into one vector.
 */
#include "analysis/hit_timeline.h"

#include <algorithm>

namespace analysis {

HitTimeline::HitTimeline(std::initializer_list<HitEvent> events) {
    if (events.size() == 0) return;
    HitEvents& into = room(events.size());
    into.insert(into.end(), events.begin(), events.end());
    grown();
}

// The copy shares the vectors but holds none, so its next push opens its own room instead of
// writing into the original's.
HitTimeline::HitTimeline(const HitTimeline& other) : runs_(other.runs_), size_(other.size_) {
    for (Run& run : runs_) run.held = false;
}

HitTimeline& HitTimeline::operator=(const HitTimeline& other) {
    if (this != &other) *this = HitTimeline(other);
    return *this;
}

void HitTimeline::push_back(const HitEvent& event) {
    room(1).push_back(event);
    grown();
}

// A range that continues the last run extends it: [0, 3) followed by [3, 5) in the same vector
// becomes [0, 5). A held run is not extended here, as its end moves only in `grown`.
void HitTimeline::append(const std::shared_ptr<HitEvents>& events, size_t begin, size_t end) {
    if (begin >= end) return;
    size_ += end - begin;
    if (!runs_.empty()) {
        Run& last = runs_.back();
        if (!last.held && last.events == events && last.end == begin) {
            last.end = static_cast<uint32_t>(end);
            return;
        }
    }
    runs_.push_back(Run{events, static_cast<uint32_t>(begin), static_cast<uint32_t>(end), false});
}

void HitTimeline::append(const HitTimeline& other) {
    for (const Run& run : other.runs_) append(run.events, run.begin, run.end);
}

void HitTimeline::append(HitTimeline&& other) {
    if (runs_.empty()) {
        *this = std::move(other);
        return;
    }
    for (Run& run : other.runs_) append(run.events, run.begin, run.end);
    other.runs_.clear();
    other.size_ = 0;
}

HitEvents& HitTimeline::room(size_t count) {
    // The room continues while this timeline alone writes it and its last
    // run reaches its end; else a new room is made.
    if (runs_.empty() || !runs_.back().held || runs_.back().end != runs_.back().events->size()) {
        runs_.push_back(Run{std::make_shared<HitEvents>(), 0, 0, true});
    }
    HitEvents& events = *runs_.back().events;
    // Made once for the hits to come (doubling when the room holds hits
    // already), and filled without first being cleared.
    if (events.capacity() < events.size() + count) events.reserve(std::max(events.size() + count, 2 * events.size()));
    return events;
}

// Counts what was written since the run's old end: a run [0, 4) over a vector now of 6 adds 2 to
// `size_`.
void HitTimeline::grown() {
    Run& last = runs_.back();
    const auto end = static_cast<uint32_t>(last.events->size());
    size_ += end - last.end;
    last.end = end;
    // A room left empty is no run.
    if (last.begin == last.end) runs_.pop_back();
}

void HitTimeline::copy_to(HitEvents& out) const {
    out.reserve(out.size() + size_);
    for (const Run& run : runs_) {
        out.insert(out.end(), run.events->begin() + run.begin, run.events->begin() + run.end);
    }
}

HitEvents HitTimeline::take() && {
    HitEvents out;
    if (runs_.size() == 1) {
        Run& run = runs_.front();
        // The vector can be moved out only when the run covers all of it and nothing else shares
        // it; otherwise the hits are copied.
        if (run.begin == 0 && run.end == run.events->size() && run.events.use_count() == 1) {
            out = std::move(*run.events);
            runs_.clear();
            size_ = 0;
            return out;
        }
    }
    copy_to(out);
    runs_.clear();
    size_ = 0;
    return out;
}

}  // namespace analysis
