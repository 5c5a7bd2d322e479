// One Python str per interned event id, created once and shared by every result list that
// names that event, so that building a list of ids only takes references.
//
// A cache belongs to one store and is dropped with it (a weak reference to the store's
// Python object). It is emptied when the store's name generation moves: numbers handed out
// for a hypothetical event are handed out again afterwards, and swap exchanges whole
// stores. Slots live in chunks allocated on first use, so a store with millions of ids
// costs only the chunks its answers touch.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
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

    // A new reference to the str of the id `id` names.
    PyObject* get(IdView id) {
        const std::size_t chunk = id.number >> kChunkBits;
        if (chunk >= chunks_.size()) chunks_.resize(chunk + 1);
        if (!chunks_[chunk]) chunks_[chunk] = std::make_unique<Chunk>();
        PyObject*& slot = (*chunks_[chunk])[id.number & (kChunkSize - 1)];
        if (slot == nullptr) {
            const std::string_view name = id.name();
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

// The cache of `core`, created on first use and dropped when the store's Python object goes.
inline NameCache& nameCacheOf(const TemporalCore& core) {
    // Lives as long as the module; caches leave it with their stores.
    static auto* caches = new std::unordered_map<const TemporalCore*, std::unique_ptr<NameCache>>();
    auto found = caches->find(&core);
    if (found != caches->end()) {
        found->second->follow(core.nameGeneration());
        return *found->second;
    }
    pybind11::object owner = pybind11::cast(&core, pybind11::return_value_policy::reference);
    auto& cache = (*caches)[&core];
    cache = std::make_unique<NameCache>();
    cache->follow(core.nameGeneration());
    pybind11::cpp_function drop([key = &core](pybind11::handle weak) {
        caches->erase(key);
        weak.dec_ref();
    });
    pybind11::weakref(owner, drop).release();  // released by `drop`, when the store goes
    return *cache;
}

}  // namespace orvelin::python
