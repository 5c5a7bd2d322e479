// The ways a bound call runs on a store. Every such call holds the store's mutex for its
// work (StoreLock); its mode says what happens to the interpreter lock meanwhile and marks
// the calls that change the store, so that one search finds each kind:
//
//   Quick                 keeps the interpreter lock: work that does not grow with the store;
//   ReleasesGil           releases it while the work runs, so other Python threads run;
//   JournalLocked<Mode>   changes the store, run as Mode, the change and its journal entry
//                         made under one hold of the mutex.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "python/guarded_store.hpp"

namespace orvelin::python {

// Keeps the interpreter lock: releasing it would cost more than the work.
struct Quick {
    // Runs work() and returns what it returns.
    template <typename Work>
    static decltype(auto) run(Work&& work) {
        return std::forward<Work>(work)();
    }
};

// Releases the interpreter lock while the work runs, for work that grows with the store.
// The work must neither touch a Python object nor refer to one the caller could change
// meanwhile; results become Python objects after, with the interpreter lock held.
struct ReleasesGil {
    // Runs work() without the interpreter lock and returns what it returns.
    template <typename Work>
    static decltype(auto) run(Work&& work) {
        const pybind11::gil_scoped_release released;
        return std::forward<Work>(work)();
    }
};

// A change to the store, run as Mode (Quick or ReleasesGil). Holding the store's mutex from
// the change to its journal entry keeps take_journal from ever seeing one without the other.
template <typename Mode>
struct JournalLocked {
    // Runs work() as Mode does.
    template <typename Work>
    static decltype(auto) run(Work&& work) {
        return Mode::run(std::forward<Work>(work));
    }
};

// Runs work() under the mutex of `store`, as Mode says.
template <typename Mode, typename Work>
decltype(auto) lockedCall(GuardedStore& store, Work&& work) {
    const StoreLock lock(store);
    return Mode::run(std::forward<Work>(work));
}

// Runs work() under the mutexes of both stores (one when they are the same), as Mode says.
template <typename Mode, typename Work>
decltype(auto) lockedCall(GuardedStore& first, GuardedStore& second, Work&& work) {
    const StoreLock lock(first, second);
    return Mode::run(std::forward<Work>(work));
}

}  // namespace orvelin::python
