// Conversion between Python objects and JSON values for the tool adapter.
//
// Python to JSON takes None, bool, int, float, str, list/tuple and dict (subclasses
// included) and nothing else; JSON to Python builds new dicts, lists and scalars. Text
// without a UTF-8 form (lone surrogates) raises ValueError "args is not valid UTF-8".
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "python/interpreter_lock.hpp"

namespace orvelin::python::detail {

// Arguments come from a language model: bound the nesting so that a deep or
// self-containing structure fails cleanly instead of exhausting the stack.
inline constexpr int max_json_depth = 1000;

// Converts `src` into `out`; false when something in it has no JSON form. `depth` is the
// number of containers around `src`.
inline bool pythonToJson(pybind11::handle src, nlohmann::json& out, int depth);

inline void enterContainer(int depth) {
    if (depth >= max_json_depth) {
        throw pybind11::value_error("tool arguments nested deeper than 1000 levels");
    }
}

inline bool sequenceToJson(pybind11::handle src, nlohmann::json& out, int depth) {
    enterContainer(depth);
    out = nlohmann::json::array();
    for (pybind11::handle item : src) {
        nlohmann::json converted;
        if (!pythonToJson(item, converted, depth + 1)) {
            return false;
        }
        out.push_back(std::move(converted));
    }
    return true;
}

// The UTF-8 form of a str; text with lone surrogates has none, and no JSON string can hold it.
inline std::string argumentText(pybind11::handle text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        throw pybind11::value_error("args is not valid UTF-8");
    }
    return {utf8, static_cast<std::size_t>(size)};
}

inline std::string keyText(pybind11::handle key) {
    auto text = pybind11::reinterpret_steal<pybind11::object>(PyObject_Str(key.ptr()));
    if (!text) {
        throw pybind11::error_already_set();
    }
    return argumentText(text);
}

inline bool dictToJson(pybind11::handle src, nlohmann::json& out, int depth) {
    enterContainer(depth);
    // A snapshot: str(key) may run Python code that changes the dict.
    auto items = pybind11::reinterpret_steal<pybind11::list>(PyDict_Items(src.ptr()));
    if (!items) {
        throw pybind11::error_already_set();
    }
    out = nlohmann::json::object();
    for (pybind11::handle item : items) {
        std::string key = keyText(PyTuple_GET_ITEM(item.ptr(), 0));
        nlohmann::json converted;
        if (!pythonToJson(PyTuple_GET_ITEM(item.ptr(), 1), converted, depth + 1)) {
            return false;
        }
        out[std::move(key)] = std::move(converted);
    }
    return true;
}

inline bool pythonToJson(pybind11::handle src, nlohmann::json& out, int depth) {
    if (!src) {
        return false;
    }
    if (src.is_none()) {
        out = nullptr;
        return true;
    }
    PyObject* o = src.ptr();
    if (PyBool_Check(o)) {  // before int: bool is an int subclass
        out = (o == Py_True);
        return true;
    }
    if (PyLong_Check(o)) {
        out = pybind11::cast<std::int64_t>(src);  // out of range: cast_error
        return true;
    }
    if (PyFloat_Check(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyUnicode_Check(o)) {
        out = argumentText(src);
        return true;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        return sequenceToJson(src, out, depth);
    }
    if (PyDict_Check(o)) {
        return dictToJson(src, out, depth);
    }
    return false;
}

inline pybind11::object utf8Text(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(decoded);
}

// `yield` lets other threads run now and then while a large result is converted; the
// containers are filled by appending, so they are whole whenever another thread could see them.
inline pybind11::object jsonToPython(const nlohmann::json& value, InterpreterYield& yield) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
        case value_t::object: {
            pybind11::dict result;
            for (const auto& [key, member] : value.items()) {
                result[utf8Text(key)] = jsonToPython(member, yield);
                yield();
            }
            return result;
        }
        case value_t::array: {
            pybind11::list result;
            for (const auto& item : value) {
                result.append(jsonToPython(item, yield));
                yield();
            }
            return result;
        }
        case value_t::string: return utf8Text(value.get_ref<const std::string&>());
        case value_t::boolean: return pybind11::bool_(value.get<bool>());
        case value_t::number_integer: return pybind11::int_(value.get<std::int64_t>());
        case value_t::number_unsigned:
            // Exact even above the signed range; the adapter itself never produces those.
            return pybind11::int_(value.get<std::uint64_t>());
        case value_t::number_float: return pybind11::float_(value.get<double>());
        case value_t::null:
        case value_t::binary:
        case value_t::discarded: break;
    }
    return pybind11::none();
}

}  // namespace orvelin::python::detail

namespace pybind11::detail {

template <>
struct type_caster<nlohmann::json> {
    PYBIND11_TYPE_CASTER(nlohmann::json, const_name("json"));

    // The conversion flag is ignored: only the types listed above ever match.
    bool load(handle src, bool /*convert*/) {
        nlohmann::json converted;
        if (!orvelin::python::detail::pythonToJson(src, converted, 0)) {
            return false;
        }
        value = std::move(converted);
        return true;
    }

    static handle cast(const nlohmann::json& src, return_value_policy /*policy*/, handle /*parent*/) {
        orvelin::python::InterpreterYield yield;
        return orvelin::python::detail::jsonToPython(src, yield).release();
    }
};

}  // namespace pybind11::detail
