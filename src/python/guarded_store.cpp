#include "python/guarded_store.hpp"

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
    if (first_.heldHere() || (second_ != nullptr && second_->heldHere())) refuseReentry();
    if (second_ == nullptr) {
        if (first_.try_lock()) return;
        py::gil_scoped_release released;
        first_.lock();
        return;
    }
    if (std::try_lock(first_, *second_) == -1) return;
    py::gil_scoped_release released;
    std::lock(first_, *second_);
}

StoreLock::~StoreLock() {
    if (second_ != nullptr) second_->unlock();
    first_.unlock();
}

}  // namespace orvelin::python
