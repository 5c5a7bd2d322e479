// SmallBuffer: a few elements inline, more on the heap; appends rarely carry many links or
// metadata entries, so their scratch lists mostly stay off the heap.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace orvelin::detail {

template <typename T, std::size_t N>
class SmallBuffer {
public:
    // A buffer of `size` value-initialised elements.
    explicit SmallBuffer(std::size_t size) : size_(size) {
        if (size > N) heap_.resize(size);
    }
    // The buffer's elements point into itself: it stays where it was made.
    SmallBuffer(const SmallBuffer&) = delete;
    SmallBuffer& operator=(const SmallBuffer&) = delete;
    ~SmallBuffer() = default;

    T* data() noexcept { return size_ > N ? heap_.data() : inline_.data(); }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    std::span<const T> span() noexcept { return {data(), size_}; }

private:
    std::size_t size_;
    std::array<T, N> inline_{};
    std::vector<T> heap_;
};

}  // namespace orvelin::detail
