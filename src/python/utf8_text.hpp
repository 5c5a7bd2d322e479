// Text entering from Python, checked to be valid UTF-8.
//
// The store keeps strings as bytes and hands them back as str; a string that is not UTF-8
// would be stored without complaint and then raise for every later reader. So text is
// checked where it enters: a str must have a UTF-8 form (no lone surrogates), and bytes or
// bytearray, which pybind11 takes as raw bytes, must decode as strict UTF-8. Anything else
// raises ValueError "<name> is not valid UTF-8", naming the argument or field.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvelin::python {

[[noreturn]] inline void throwNotUtf8(std::string_view name) {
    throw pybind11::value_error(std::string(name) + " is not valid UTF-8");
}

// The UTF-8 text of a str, bytes or bytearray; nothing for any other object.
inline std::optional<std::string> loadUtf8(pybind11::handle src, std::string_view name) {
    PyObject* o = src.ptr();
    if (o == nullptr) {
        return std::nullopt;
    }
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            throwNotUtf8(name);
        }
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    const char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(o)) {
        bytes = PyBytes_AS_STRING(o);
        size = PyBytes_GET_SIZE(o);
    } else if (PyByteArray_Check(o)) {
        bytes = PyByteArray_AS_STRING(o);
        size = PyByteArray_GET_SIZE(o);
    } else {
        return std::nullopt;
    }
    // The interpreter's own strict decoder decides what UTF-8 is.
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes, size, "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        throwNotUtf8(name);
    }
    Py_DECREF(decoded);
    return std::string(bytes, static_cast<std::size_t>(size));
}

// A name fixed at compile time, so that a caster can name the argument it converts.
template <std::size_t N>
struct ArgumentName {
    char text[N]{};
    constexpr ArgumentName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT: implicit on purpose
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// A str argument of a bound method, checked for UTF-8 under the argument's own name.
template <ArgumentName Name>
struct Text {
    std::string value;
};

// The value of an optional Text argument as the store's optional string.
template <ArgumentName Name>
std::optional<std::string> optionalText(const std::optional<Text<Name>>& text) {
    return text ? std::optional<std::string>(text->value) : std::nullopt;
}

}  // namespace orvelin::python

namespace pybind11::detail {

template <orvelin::python::ArgumentName Name>
struct type_caster<orvelin::python::Text<Name>> {
    PYBIND11_TYPE_CASTER(orvelin::python::Text<Name>, const_name("str"));

    bool load(handle src, bool /*convert*/) {
        auto text = orvelin::python::loadUtf8(src, Name.view());
        if (!text) {
            return false;
        }
        value.value = std::move(*text);
        return true;
    }

    static handle cast(const orvelin::python::Text<Name>& src, return_value_policy policy, handle parent) {
        return make_caster<std::string>::cast(src.value, policy, parent);
    }
};

}  // namespace pybind11::detail
