// AdjacencyPool: one growable list of 32-bit numbers per node, all in one pool.
//
// A node's list occupies a slot of the next power of two of its length; when it is full it
// moves to the end of the pool with twice the room. The holes left behind are counted and
// the pool is compacted once they make up half of it, so appends are amortised constant
// time and memory stays within a small factor of the lists themselves. No allocation per
// node and no hashing: lists are found by the dense node number.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvelin::detail {

class AdjacencyPool {
public:
    // The list of `node` (empty for a node never seen).
    std::span<const std::uint32_t> operator[](std::uint32_t node) const noexcept {
        if (node >= spans_.size()) return {};
        return {pool_.data() + spans_[node].begin, spans_[node].size};
    }
    // Number of nodes that have a slot (the largest node seen + 1).
    std::size_t nodes() const noexcept { return spans_.size(); }
    // Appends `value` to the list of `node`.
    void push(std::uint32_t node, std::uint32_t value);
    // Shortens the list of `node` to `size` entries (never lengthens).
    void shrink(std::uint32_t node, std::uint32_t size) noexcept {
        if (node < spans_.size() && size < spans_[node].size) spans_[node].size = size;
    }
    // Replaces the list of `node`.
    void assign(std::uint32_t node, std::span<const std::uint32_t> values);
    // Forgets every list.
    void clear() noexcept {
        spans_.clear();
        pool_.clear();
        holes_ = 0;
    }
    // Builds every list at once from (node, value) pairs in the order they should appear,
    // given the number of nodes. Replaces everything.
    template <typename ForEachPair>
    void build(std::size_t node_count, ForEachPair&& for_each_pair);
    // Number of node slots to keep room for.
    void reserveNodes(std::size_t count) { spans_.reserve(count); }

private:
    struct Span {
        std::uint32_t begin = 0;
        std::uint32_t size = 0;
    };
    static std::uint32_t roomFor(std::uint32_t size) noexcept { return size == 0 ? 0 : std::bit_ceil(size); }
    void relocate(Span& span, std::uint32_t room);
    void compact();

    std::vector<Span> spans_;
    std::vector<std::uint32_t> pool_;
    std::size_t holes_ = 0;
};

template <typename ForEachPair>
void AdjacencyPool::build(std::size_t node_count, ForEachPair&& for_each_pair) {
    std::vector<Span> spans(node_count);
    for_each_pair([&spans](std::uint32_t node, std::uint32_t) { ++spans[node].size; });
    std::size_t total = 0;
    for (Span& span : spans) {
        span.begin = static_cast<std::uint32_t>(total);
        total += roomFor(span.size);
        span.size = 0;
    }
    std::vector<std::uint32_t> pool(total);
    for_each_pair([&spans, &pool](std::uint32_t node, std::uint32_t value) {
        Span& span = spans[node];
        pool[span.begin + span.size++] = value;
    });
    spans_ = std::move(spans);
    pool_ = std::move(pool);
    holes_ = 0;
}

}  // namespace orvelin::detail
