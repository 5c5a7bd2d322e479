// pickle's protocols 0 and 1 rebuild an object through copyreg._reduce_ex, which calls the
// pybind11 base type in a way pybind11 cannot serve: the process aborts. Every class of the
// module therefore reduces as protocol 2 does, whatever protocol was asked for; the result is
// written with the opcodes of the requested protocol, so old readers still load it.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>

namespace orvelin::python {

inline void reduceAtLeastAsProtocolTwo(pybind11::module_& m) {
    const pybind11::object object_reduce_ex =
        pybind11::module_::import("builtins").attr("object").attr("__reduce_ex__");
    for (const auto& item : m.attr("__dict__").cast<pybind11::dict>()) {
        if (!PyType_Check(item.second.ptr())) {
            continue;
        }
        const auto cls = pybind11::reinterpret_borrow<pybind11::object>(item.second);
        cls.attr("__reduce_ex__") = pybind11::cpp_function(
            [object_reduce_ex](const pybind11::object& self, int protocol) {
                return object_reduce_ex(self, std::max(protocol, 2));
            },
            pybind11::name("__reduce_ex__"), pybind11::is_method(cls), pybind11::arg("protocol"),
            "Reduce for pickle and copy as protocol 2 does; protocols 0 and 1 cannot rebuild these objects.");
    }
}

}  // namespace orvelin::python
