// Letting other Python threads in while a long result is turned into Python objects. (A
// call's work runs without the interpreter lock through ReleasesGil, python/call_mode.hpp.)
#pragma once

#include <Python.h>

#include <cstddef>

namespace orvelin::python {

// Called once per item while a long result is converted: every few thousand items it lets
// the interpreter hand its lock to a waiting thread, as it would between bytecodes.
class InterpreterYield {
public:
    void operator()() {
        if (++count_ % kItems != 0) return;
        PyThreadState* state = PyEval_SaveThread();
        PyEval_RestoreThread(state);
    }

private:
    static constexpr std::size_t kItems = 2048;
    std::size_t count_ = 0;
};

}  // namespace orvelin::python
