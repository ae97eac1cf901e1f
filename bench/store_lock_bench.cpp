// links: store common
// Store writes while reader threads keep copying a table under the read lock,
// and the mob registration path.

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/data_storage.h"

namespace {

// Measures two separate store costs. The first has one writer incrementing entries of a
// 10,000-entry map under the exclusive lock, while 3 or 6 threads copy the whole map under the
// shared lock. The second registers mobs in a real store that keeps its state for the whole run.
void BM_StoreWriteUnderReaders(benchmark::State& state) {
    store::StoreMutex mutex;
    std::map<int, int> table;
    for (int i = 0; i < 10'000; ++i) table[i] = i;
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < state.range(0); ++r) {
        readers.emplace_back([&] {
            ++started;
            while (!done) {
                std::shared_lock lock(mutex);
                auto copy = table;
                benchmark::DoNotOptimize(copy);
            }
        });
    }
    while (started < state.range(0)) std::this_thread::yield();
    int i = 0;
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        // The key already exists, so no node is allocated under the lock.
        table[i++ % 10'000] += 1;
    }
    // Must precede the joins, or the readers would loop forever.
    done = true;
    for (auto& t : readers) t.join();
}
// Wall time counts the writer's waits for the lock, which CPU time would miss.
BENCHMARK(BM_StoreWriteUnderReaders)->Arg(3)->Arg(6)->UseRealTime();

void BM_AppendMob(benchmark::State& state) {
    auto store = store::new_data_storage();
    store::EntityId e = 1;
    for (auto _ : state) {
        store::append_mob(*store, e, 2'000'000 + e % 500, false);
        ++e;
    }
}
BENCHMARK(BM_AppendMob);

}  // namespace
