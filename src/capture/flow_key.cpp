/*
 * Gives sockets and wire flows the forms in which they are hashed, compared and logged.
 * flow_key_of turns a segment's numeric addresses into text and keeps absent ones absent, while
 * SocketKeyHash folds a socket's fields into one number from a random start. The debug forms write
 * addresses as dotted text too.
 */
#include "capture/flow_key.h"

#include <random>

#include "common/text_form.h"

namespace capture {
namespace {

uint64_t mix(uint64_t state, uint64_t value) {
    // splitmix64 finaliser over the running state.
    uint64_t z = state ^ (value + 0x9E3779B97F4A7C15ull + (state << 6) + (state >> 2));
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Drawn once, on first use, from two 32-bit halves. It has to stay fixed for the life of the
// process, or equal sockets would hash differently and lookups would fail.
uint64_t hash_key() {
    static const uint64_t key = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device();
    }();
    return key;
}

}  // namespace

size_t SocketKeyHash::operator()(const SocketKey& key) const {
    uint64_t h = hash_key();
    h = mix(h, key.pid);
    // Presence goes in ahead of the value, so that an absent start and a start of 0 feed different
    // input.
    h = mix(h, key.start.has_value());
    if (key.start) h = mix(h, *key.start);
    h = mix(h, key.local);
    h = mix(h, key.local_port);
    h = mix(h, key.remote);
    h = mix(h, key.remote_port);
    return static_cast<size_t>(h);
}

std::optional<std::string> address_text(std::optional<uint32_t> address) {
    if (!address) return std::nullopt;
    return format_ipv4(*address);
}

FlowKey flow_key_of(const CapturedSegment& segment) {
    return FlowKey{address_text(segment.src_ip), address_text(segment.dst_ip), segment.src_port, segment.dst_port,
                   segment.device};
}

std::string debug_form(const SocketKey& key) {
    return "SocketKey { pid: " + std::to_string(key.pid) + ", start: " + common::debug_optional_number(key.start) +
           ", local: " + format_ipv4(key.local) + ", local_port: " + std::to_string(key.local_port) +
           ", remote: " + format_ipv4(key.remote) + ", remote_port: " + std::to_string(key.remote_port) + " }";
}

std::string debug_form(const std::optional<SocketKey>& key) {
    return key ? "Some(" + debug_form(*key) + ")" : std::string("None");
}

std::string debug_form(const FlowKey& key) {
    return "FlowKey { src_ip: " + common::debug_optional(key.src_ip) + ", dst_ip: " + common::debug_optional(key.dst_ip) +
           ", src_port: " + std::to_string(key.src_port) + ", dst_port: " + std::to_string(key.dst_port) +
           ", device: " + common::debug_optional(key.device) + " }";
}

}  // namespace capture
