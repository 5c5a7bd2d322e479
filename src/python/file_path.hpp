// A file path from Python: str, bytes or any os.PathLike, as the os module takes them.
//
// A str is encoded as the os module encodes it (the file-system encoding with
// surrogateescape), so a name read from os.listdir comes back to the same file; bytes are
// kept as they are. Nothing else is checked here: a path the system cannot open is the
// snapshot code's error to report, with its own message.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace orvelin::python {

struct FilePath {
    std::string native;
};

}  // namespace orvelin::python

namespace pybind11::detail {

template <>
struct type_caster<orvelin::python::FilePath> {
    PYBIND11_TYPE_CASTER(orvelin::python::FilePath, const_name("os.PathLike[str] | os.PathLike[bytes] | str | bytes"));

    bool load(handle src, bool /*convert*/) {
        auto path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
        if (!path) {
            PyErr_Clear();
            return false;
        }
        object encoded = path;
        if (PyUnicode_Check(path.ptr())) {
            encoded = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
            if (!encoded) {
                throw error_already_set();
            }
        }
        value.native.assign(PyBytes_AS_STRING(encoded.ptr()),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
        return true;
    }

    static handle cast(const orvelin::python::FilePath& src, return_value_policy /*policy*/, handle /*parent*/) {
        return PyUnicode_DecodeFSDefaultAndSize(src.native.data(), static_cast<Py_ssize_t>(src.native.size()));
    }
};

}  // namespace pybind11::detail
