#pragma once
// Values by position in blocks that never move.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace store {

// Values by position, in blocks that never move: a reference to a record
// or a name stays valid while more are added, as a map's node did.
template <class T>
class Blocks {
public:
    Blocks() = default;
    Blocks(const Blocks& other) : size_(other.size_) {
        for (size_t block = 0; block < other.blocks_.size(); ++block) {
            blocks_.emplace_back(new T[kBlock]);
            std::copy_n(other.blocks_[block].get(), kBlock, blocks_.back().get());
        }
    }
    Blocks& operator=(const Blocks& other) {
        if (this != &other) {
            Blocks copy(other);
            swap(copy);
        }
        return *this;
    }
    Blocks(Blocks&&) noexcept = default;
    Blocks& operator=(Blocks&&) noexcept = default;
    void swap(Blocks& other) noexcept {
        blocks_.swap(other.blocks_);
        std::swap(size_, other.size_);
    }

    T& operator[](uint32_t at) { return blocks_[at >> kShift][at & (kBlock - 1)]; }
    const T& operator[](uint32_t at) const { return blocks_[at >> kShift][at & (kBlock - 1)]; }
    uint32_t size() const { return size_; }
    void push_back(T value) {
        if ((size_ >> kShift) == blocks_.size()) blocks_.emplace_back(new T[kBlock]);
        (*this)[size_++] = std::move(value);
    }
    void pop_back() { --size_; }

private:
    static constexpr uint32_t kShift = 8;
    static constexpr uint32_t kBlock = 1u << kShift;
    std::vector<std::unique_ptr<T[]>> blocks_;
    uint32_t size_ = 0;
};

}  // namespace store
