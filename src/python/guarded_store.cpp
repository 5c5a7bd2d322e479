/*
 * Acquires one or two store mutexes for a bound call, first trying while keeping the interpreter
 * lock; only if that fails does it refuse a same-thread reentry, or else release the interpreter
 * lock and wait.
 */
#include "python/guarded_store.hpp"

#include <mutex>
#include <stdexcept>

namespace py = pybind11;

namespace orvelin::python {

namespace {

// Waiting would never end: the holder is this very thread, further up its own stack.
[[noreturn]] void refuseReentry() {
    throw std::runtime_error(
        "TemporalCore: called from inside a call on the same store in this thread; the store cannot serve it "
        "until that call returns");
}

}  // namespace

StoreLock::StoreLock(GuardedStore& first, GuardedStore& second)
    : first_(first.mutex), second_(&first == &second ? nullptr : &second.mutex) {
    if (second_ == nullptr) {
        if (!first_.try_lock()) waitForFirst();
        return;
    }
    // std::try_lock returns -1 having taken both; otherwise it holds neither, and std::lock then
    // waits without deadlocking against a thread taking the same pair in the other order.
    if (std::try_lock(first_, *second_) == -1) return;
    if (first_.heldHere() || second_->heldHere()) refuseReentry();
    py::gil_scoped_release released;
    std::lock(first_, *second_);
}

void StoreLock::waitForFirst() {
    if (first_.heldHere()) refuseReentry();
    py::gil_scoped_release released;
    first_.lock();
}

}  // namespace orvelin::python
