#pragma once
// How long a display or end-to-end test waits for the state it checks (a
// window mapped at its size, a page drawn with its data) before it fails.
// A test that passes waits only as long as the state takes; the bound is
// what a loaded 2-core machine may take to start WebKit's processes, lay a
// window out and draw its page.

namespace display_test {

inline constexpr int kLoadedDeadlineMs = 60'000;

}  // namespace display_test
