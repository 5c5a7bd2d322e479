/*
 * Keeps every node's values in one shared vector, each node owning a span whose room is roomFor of
 * its size. push and assign move a span that outgrows its room to the pool's end, leaving the old
 * room as holes, and compact repacks all spans in node order once the holes dominate.
 */
#include "orvelin/core/detail/adjacency_pool.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orvelin::detail {

void AdjacencyPool::relocate(Span& span, std::uint32_t room) {
    // Offsets are 32-bit, so a pool that would pass that limit is repacked first; it throws only
    // if even the packed pool has no space.
    if (pool_.size() + room > std::numeric_limits<std::uint32_t>::max()) {
        compact();
        if (pool_.size() + room > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("AdjacencyPool: too many entries");
        }
    }
    const auto begin = static_cast<std::uint32_t>(pool_.size());
    pool_.resize(pool_.size() + room);
    // `span` refers into spans_, so a compact above has already updated its begin.
    std::copy_n(pool_.begin() + span.begin, span.size, pool_.begin() + begin);
    holes_ += roomFor(span.size);
    span.begin = begin;
}

void AdjacencyPool::push(std::uint32_t node, std::uint32_t value) {
    if (node >= spans_.size()) spans_.resize(node + 1);
    Span& span = spans_[node];
    // A full span of 2 values moves to room 4 at the pool's end; an empty one gets room 1.
    if (span.size == roomFor(span.size)) {  // full (or empty): move to a slot twice as large
        relocate(span, span.size == 0 ? 1 : 2 * span.size);
    }
    pool_[span.begin + span.size++] = value;
    // Repacks only when holes pass 1024 and make up over half the pool.
    if (holes_ > 1024 && holes_ * 2 > pool_.size()) compact();
}

void AdjacencyPool::assign(std::uint32_t node, std::span<const std::uint32_t> values) {
    if (node >= spans_.size()) spans_.resize(node + 1);
    Span& span = spans_[node];
    const auto size = static_cast<std::uint32_t>(values.size());
    // Values that fit the current room overwrite it in place.
    if (size > roomFor(span.size)) relocate(span, roomFor(size));
    std::copy(values.begin(), values.end(), pool_.begin() + span.begin);
    span.size = size;
}

void AdjacencyPool::compact() {
    std::vector<std::uint32_t> pool;
    std::size_t total = 0;
    for (const Span& span : spans_) total += roomFor(span.size);
    pool.resize(total);
    std::size_t at = 0;
    for (Span& span : spans_) {
        std::copy_n(pool_.begin() + span.begin, span.size, pool.begin() + static_cast<std::ptrdiff_t>(at));
        span.begin = static_cast<std::uint32_t>(at);
        at += roomFor(span.size);
    }
    pool_ = std::move(pool);
    holes_ = 0;
}

}  // namespace orvelin::detail
