// One Python str per interned event id, created once and shared by every result list that
// names that event, so that building a list of ids only takes references.
//
// A cache belongs to one store: the store's Python object owns it and drops it with the
// store. It is emptied when the store's name generation moves: numbers handed out for a
// hypothetical event are handed out again afterwards, and swap exchanges whole stores.
// Slots live in chunks allocated on first use, so a store with millions of ids costs only
// the chunks its answers touch. Used only with the interpreter lock and the store's mutex
// held.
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

    // Empties the cache if the store's names may have changed since it was filled.
    void follow(std::uint64_t generation) {
        if (generation == generation_) return;
        clear();
        generation_ = generation;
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

    void clear() noexcept {
        for (auto& chunk : chunks_) {
            if (!chunk) continue;
            for (PyObject* name : *chunk) Py_XDECREF(name);
        }
        chunks_.clear();
    }

    std::uint64_t generation_ = 0;
    std::vector<std::unique_ptr<Chunk>> chunks_;
};

}  // namespace orvelin::python
