// A store as Python holds it: the store, the mutex that serialises every call on it, and the
// name cache of its ids. The Python object of a TemporalCore owns all three; the engines,
// adapters and persistence objects built over it take the same mutex.
//
// Two locks meet here, and one rule keeps them from deadlocking: a thread never waits for a
// store's mutex while it holds the interpreter lock. StoreLock releases the interpreter
// lock while it waits; a call then releases it again for its long work (ReleasesGil, in
// python/call_mode.hpp), and takes it back to build Python objects (waiting for the interpreter lock while holding a
// store's mutex is safe, since whoever holds the interpreter lock never waits for a store's mutex).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "orvelin/core/temporal_core.hpp"
#include "python/name_cache.hpp"
#include "python/store_mutex.hpp"

namespace orvelin::python {

struct GuardedStore {
    GuardedStore() = default;
    explicit GuardedStore(TemporalCore&& contents) : core(std::move(contents)) {}
    GuardedStore(const GuardedStore&) = delete;
    GuardedStore& operator=(const GuardedStore&) = delete;

    TemporalCore core;
    StoreMutex mutex;
    NameCache names;  // holds Python strs: used and dropped with the interpreter lock held
};

// Holds the mutexes of one or two stores (the same store twice counts once) for the length
// of a bound call. Constructed with the interpreter lock held, which it keeps unless it has
// to wait.
class StoreLock {
public:
    explicit StoreLock(GuardedStore& store) : first_(store.mutex), second_(nullptr) {
        if (!first_.try_lock()) waitForFirst();
    }
    StoreLock(GuardedStore& first, GuardedStore& second);
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock() {
        if (second_ != nullptr) second_->unlock();
        first_.unlock();
    }

private:
    void waitForFirst();

    StoreMutex& first_;
    StoreMutex* second_;  // null when there is one store
};

}  // namespace orvelin::python
