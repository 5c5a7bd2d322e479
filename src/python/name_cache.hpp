// One Python str per interned event id, created once and shared by every result list that
// names that event, so that building a list of ids only takes references.
//
// A cache belongs to one store and is dropped with it (a weak reference to the store's
// Python object). Every hit is checked against the store's current name for the number:
// numbers handed out for a hypothetical event are handed out again afterwards, and swap
// exchanges whole stores, so a number's name can change while the cache lives.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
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
    ~NameCache() {
        for (PyObject* name : names_) Py_XDECREF(name);
    }

    // A new reference to the str for event number `number`, whose text is `name`.
    PyObject* get(std::uint32_t number, std::string_view name) {
        if (number >= names_.size()) names_.resize(number + 1, nullptr);
        PyObject*& slot = names_[number];
        if (slot != nullptr && !holds(slot, name)) Py_CLEAR(slot);
        if (slot == nullptr) {
            slot = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
            if (slot == nullptr) throw pybind11::error_already_set();
        }
        Py_INCREF(slot);
        return slot;
    }

private:
    static bool holds(PyObject* text, std::string_view name) {
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
        return bytes != nullptr && static_cast<std::size_t>(size) == name.size() &&
               std::memcmp(bytes, name.data(), name.size()) == 0;
    }

    std::vector<PyObject*> names_;
};

// The cache of `core`, created on first use and dropped when the store's Python object goes.
inline NameCache& nameCacheOf(const TemporalCore& core) {
    // Lives as long as the module; caches leave it with their stores.
    static auto* caches = new std::unordered_map<const TemporalCore*, std::unique_ptr<NameCache>>();
    auto found = caches->find(&core);
    if (found != caches->end()) return *found->second;
    pybind11::object owner = pybind11::cast(&core, pybind11::return_value_policy::reference);
    auto& cache = (*caches)[&core];
    cache = std::make_unique<NameCache>();
    pybind11::cpp_function drop([key = &core](pybind11::handle weak) {
        caches->erase(key);
        weak.dec_ref();
    });
    pybind11::weakref(owner, drop).release();  // released by `drop`, when the store goes
    return *cache;
}

}  // namespace orvelin::python
