// Working on a store without the interpreter lock, and letting other Python threads in while
// a long result is turned into Python objects.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>

namespace orvelin::python {

// Runs work() with the interpreter lock released and returns what it returns; work() must
// neither touch a Python object nor refer to one the caller could change meanwhile.
template <typename Work>
decltype(auto) withoutInterpreterLock(Work&& work) {
    pybind11::gil_scoped_release released;
    return std::forward<Work>(work)();
}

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
