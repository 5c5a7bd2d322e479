// One Python str per interned event id, created once and shared by every result list that
// names that event, so that building a list of ids only takes references.
//
// A cache belongs to one store's contents: the store's Python object owns it, drops it with
// the store, and hands it over with the contents when two stores swap. An erasure renumbers
// the ids, and the cache is reset with it. Otherwise a cached number keeps its name for
// good: the store withdraws numbers only for a hypothetical event, which
// lives inside one call and so is never named through the cache, and the numbers it
// withdraws lie above every number handed out before that call. Slots live in chunks
// allocated on first use, so a store with millions of ids costs only the chunks its answers
// touch. Used only with the interpreter lock and the store's mutex held.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "orvelin/core/temporal_core.hpp"

namespace orvelin::python {

class NameCache {
public:
    NameCache() = default;
    NameCache(const NameCache&) = delete;
    NameCache& operator=(const NameCache&) = delete;
    ~NameCache() { clear(); }

    // Forgets every cached name, after the store renumbered its ids.
    void reset() noexcept { clear(); }

    // Exchanges the names of two stores whose contents were swapped.
    void swap(NameCache& other) noexcept { chunks_.swap(other.chunks_); }

    // Start loading the slot of `number`, and then the str it holds: a list of scattered
    // ids prefetches a few items ahead so that its cache misses overlap.
    void prefetchSlot(std::uint32_t number) const noexcept {
        if (const Chunk* chunk = chunkOf(number)) __builtin_prefetch(&(*chunk)[number & (kChunkSize - 1)]);
    }
    void prefetchName(std::uint32_t number) const noexcept {
        const Chunk* chunk = chunkOf(number);
        if (chunk == nullptr) return;
        if (PyObject* name = (*chunk)[number & (kChunkSize - 1)]) __builtin_prefetch(name, 1);
    }

    // A new reference to the str of the id numbered `number` in `core`.
    PyObject* get(const TemporalCore& core, std::uint32_t number) {
        const std::size_t chunk = number >> kChunkBits;
        if (chunk >= chunks_.size()) chunks_.resize(chunk + 1);
        if (!chunks_[chunk]) chunks_[chunk] = std::make_unique<Chunk>();
        PyObject*& slot = (*chunks_[chunk])[number & (kChunkSize - 1)];
        if (slot == nullptr) {
            const std::string_view name = core.eventIdView(number);
            slot = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
            if (slot == nullptr) throw pybind11::error_already_set();
        }
        Py_INCREF(slot);
        return slot;
    }

private:
    static constexpr unsigned kChunkBits = 12;
    static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
    using Chunk = std::array<PyObject*, kChunkSize>;

    const Chunk* chunkOf(std::uint32_t number) const noexcept {
        const std::size_t chunk = number >> kChunkBits;
        return chunk < chunks_.size() ? chunks_[chunk].get() : nullptr;
    }

    void clear() noexcept {
        for (auto& chunk : chunks_) {
            if (!chunk) continue;
            for (PyObject* name : *chunk) Py_XDECREF(name);
        }
        chunks_.clear();
    }

    std::vector<std::unique_ptr<Chunk>> chunks_;
};

}  // namespace orvelin::python
