// A store as Python holds it: the store, the mutex that serialises every call on it, and the
// name cache of its ids. The Python object of a TemporalCore owns all three; the engines,
// adapters and persistence objects built over it take the same mutex.
//
// Two locks meet here, and one rule keeps them from deadlocking: a thread never waits for a
// store's mutex while it holds the interpreter lock. StoreLock releases the interpreter
// lock while it waits; a call then releases it again for its long work, and takes it back
// to build Python objects (waiting for the interpreter lock while holding a store's mutex
// is safe, since whoever holds the interpreter lock never waits for a store's mutex).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "orvelin/core/temporal_core.hpp"
#include "python/name_cache.hpp"

namespace orvelin::python {

// The mutex of one store. It knows its holder, so that Python code run by a thread that holds
// it (none does today) and calling the same store again would get an error, not a deadlock.
class StoreMutex {
public:
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    // True when the calling thread holds the mutex.
    bool heldHere() const noexcept { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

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
    explicit StoreLock(GuardedStore& store) : StoreLock(store, store) {}
    StoreLock(GuardedStore& first, GuardedStore& second);
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock();

private:
    StoreMutex& first_;
    StoreMutex* second_;  // null when both are the same store
};

}  // namespace orvelin::python
