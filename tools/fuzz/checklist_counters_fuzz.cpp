// Feeds arbitrary payloads to the checklist's counter parser: the first byte
// picks the opcode, the rest is the payload. The result then goes through
// the packet handler, whose duplicate filter and queue must hold.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/decoders/checklist_readings.h"
#include "store/checklist_state.h"

namespace {

constexpr std::array<uint16_t, 17> kOpcodes{0x0B61, 0x0C61, 0x0BE3, 0x1C8D, 0x24E3, 0x2AE3, 0x56E2, 0x8356, 0x8456,
                                            0x8F8D, 0xA5FF, 0xA6FF, 0xA7FF, 0xA9FF, 0x018C, 0x038C, 0x8E56};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint16_t opcode = kOpcodes[data[0] % kOpcodes.size()];
    const protocol::ByteView payload(data + 1, size - 1);
    const auto updates = protocol::parse_checklist_counters(opcode, payload);
    if (updates && updates != protocol::parse_checklist_counters(opcode, payload)) std::abort();

    store::ChecklistState checklist;
    protocol::handle_checklist_packet(checklist, opcode, payload, 1'700'000'000'000);
    protocol::handle_checklist_packet(checklist, opcode, payload, 1'700'000'000'000);
    if (checklist.queued_updates.size() != (updates ? 1u : 0u)) std::abort();
    return 0;
}
