// Feeds arbitrary bytes to the frame splitter: whole into a real store (so
// the decoders' store paths run too), and in chunks the way a capture owner
// does, with the time override checked on the way out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"
#include "store/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size for the second pass.
    const size_t chunk = 1 + data[0] * 17u;
    protocol::ByteView bytes(data + 1, size - 1);

    auto whole = protocol::create_stream_processor(store::new_data_storage(), nullptr,
                                                   std::make_shared<store::NpcNameTable>());
    whole->replay_now = 1'700'000'000'000;
    uint64_t consumed = protocol::split_frames(*whole, bytes);
    if (consumed > bytes.size() || common::NowOverride::current()) std::abort();

    auto chunked = protocol::create_stream_processor(nullptr, nullptr, nullptr);
    std::vector<uint8_t> pending;
    for (size_t fed = 0; fed < bytes.size();) {
        size_t n = std::min(chunk, bytes.size() - fed);
        pending.insert(pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(fed),
                       bytes.begin() + static_cast<std::ptrdiff_t>(fed + n));
        fed += n;
        uint64_t taken = protocol::split_frames(*chunked, pending);
        if (taken > pending.size()) std::abort();
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    return 0;
}
