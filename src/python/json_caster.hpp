// Conversion between Python objects and JSON values for the tool adapter.
//
// Python to JSON takes None, bool, int, float, str, list/tuple and dict (subclasses
// included) and nothing else; JSON to Python builds new dicts, lists and scalars. Text
// without a UTF-8 form (lone surrogates) raises ValueError "args is not valid UTF-8".
//
// An int becomes the number the JSON parser would read from its digits: a signed integer,
// an unsigned one above the signed range, and beyond 64 bits a double (an infinity past the
// largest double). The tools then refuse it in their own words, as they would the same
// number sent as JSON text. Arguments nested too deep arrive as ToolArguments without a
// value, so that the binding can name the tool in the refusal.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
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

// Thrown while converting arguments nested deeper than max_json_depth.
struct NestedTooDeep {};

inline void enterContainer(int depth) {
    if (depth >= max_json_depth) {
        throw NestedTooDeep{};
    }
}

// The JSON number of a Python int, as the JSON parser would read its digits.
inline nlohmann::json integerJson(pybind11::handle src) {
    int overflow = 0;
    const long long signed_value = PyLong_AsLongLongAndOverflow(src.ptr(), &overflow);
    if (overflow == 0) {
        if (signed_value == -1 && PyErr_Occurred()) {
            throw pybind11::error_already_set();
        }
        return static_cast<std::int64_t>(signed_value);
    }
    if (overflow > 0) {
        const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(src.ptr());
        if (!PyErr_Occurred()) {
            return static_cast<std::uint64_t>(unsigned_value);
        }
        PyErr_Clear();
    }
    const double rounded = PyLong_AsDouble(src.ptr());
    if (rounded == -1.0 && PyErr_Occurred()) {  // beyond the largest double
        PyErr_Clear();
        return overflow > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
    return rounded;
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
        out = integerJson(src);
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

namespace orvelin::python {

// The arguments of a tool call: their JSON value, or none when they are nested too deep.
struct ToolArguments {
    nlohmann::json value;
    bool too_deep = false;  // nested deeper than detail::max_json_depth; `value` is null
};

}  // namespace orvelin::python

namespace pybind11::detail {

template <>
struct type_caster<orvelin::python::ToolArguments> {
    PYBIND11_TYPE_CASTER(orvelin::python::ToolArguments, const_name("json"));

    bool load(handle src, bool /*convert*/) {
        orvelin::python::ToolArguments converted;
        try {
            if (!orvelin::python::detail::pythonToJson(src, converted.value, 0)) {
                return false;
            }
        } catch (const orvelin::python::detail::NestedTooDeep&) {
            converted = {nullptr, true};
        }
        value = std::move(converted);
        return true;
    }
};

template <>
struct type_caster<nlohmann::json> {
    PYBIND11_TYPE_CASTER(nlohmann::json, const_name("json"));

    // The conversion flag is ignored: only the types listed above ever match.
    bool load(handle src, bool /*convert*/) {
        nlohmann::json converted;
        try {
            if (!orvelin::python::detail::pythonToJson(src, converted, 0)) {
                return false;
            }
        } catch (const orvelin::python::detail::NestedTooDeep&) {
            throw value_error("arguments nested deeper than 1000 levels");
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
