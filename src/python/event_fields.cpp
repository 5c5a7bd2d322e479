#include "python/event_fields.hpp"

#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "python/time_point_caster.hpp"
#include "python/utf8_text.hpp"

namespace py = pybind11;

namespace orvelin::python {
namespace {

std::string typeName(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void throwWrongType(std::string_view what, std::string_view expected, py::handle value) {
    throw py::type_error(std::string(what) + " must be " + std::string(expected) + ", not " + typeName(value));
}

// The text of one str item inside a container field; `what` says which part it is.
std::string itemText(py::handle item, std::string_view field, std::string_view what) {
    auto text = loadUtf8(item, field);
    if (!text) {
        throwWrongType(std::string(field) + " " + std::string(what), "str", item);
    }
    return std::move(*text);
}

bool isMapping(py::handle value) {
    if (PyDict_Check(value.ptr())) {
        return true;
    }
    return py::hasattr(value, "items") && PyCallable_Check(value.attr("items").ptr());
}

// What a list[str] argument takes: a sequence other than text or bytes, a set, a dict view,
// or an iterator (a generator, map, zip, ...). Text and bytes would split into characters,
// and a mapping into its keys alone.
bool isLinksIterable(py::handle value) {
    PyObject* object = value.ptr();
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) {
        return false;
    }
    return PySequence_Check(object) || PyAnySet_Check(object) || PyDictViewSet_Check(object) ||
           PyDictValues_Check(object) || PyIter_Check(object);
}

}  // namespace

std::string TextField::convert(py::handle value, std::string_view field) {
    auto text = loadUtf8(value, field);
    if (!text) {
        throwWrongType(field, "a str", value);
    }
    return std::move(*text);
}

TimePoint EventTimeField::convert(py::handle value, std::string_view field) {
    py::detail::make_caster<TimePoint> caster;
    if (!caster.load(value, false)) {  // a naive datetime raises its own ValueError here
        throwWrongType(field, "a datetime.datetime", value);
    }
    const auto time = py::detail::cast_op<TimePoint>(caster);
    // A snapshot holds times as 64-bit nanoseconds; a time beyond them would make the whole
    // store unsaveable, so it is refused before it can be stored.
    if (!isSupportedTime(time)) {
        throw py::value_error(std::string(field) + " is outside the supported range " +
                              std::string(kSupportedTimeRangeText));
    }
    return time;
}

std::map<std::string, std::string> DataField::convert(py::handle value, std::string_view field) {
    if (!isMapping(value)) {
        throwWrongType(field, "a mapping of str to str", value);
    }
    std::map<std::string, std::string> data;
    // items() also serves mappings that are not dicts; a dict's view is read as it is now.
    for (py::handle item : value.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::object>(item);
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
            throwWrongType(field, "a mapping of str to str", value);
        }
        std::string key = itemText(PyTuple_GET_ITEM(pair.ptr(), 0), field, "keys");
        data.insert_or_assign(std::move(key), itemText(PyTuple_GET_ITEM(pair.ptr(), 1), field, "values"));
    }
    return data;
}

std::vector<std::string> LinksField::convert(py::handle value, std::string_view field) {
    if (!isLinksIterable(value)) {
        throwWrongType(field, "an iterable of str other than str or bytes", value);
    }
    // One pass in iteration order, taken whole before any item is checked, so that a
    // generator is not left half consumed and the field changes all at once or not at all.
    auto items = py::reinterpret_steal<py::object>(PySequence_Tuple(value.ptr()));
    if (!items) {
        throw py::error_already_set();
    }
    std::vector<std::string> links;
    links.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.ptr())));
    for (py::handle item : items) {
        links.push_back(itemText(item, field, "items"));
    }
    return links;
}

double ConfidenceField::convert(py::handle value, std::string_view field) {
    py::detail::make_caster<double> caster;
    if (!caster.load(value, true)) {
        throwWrongType(field, "a float", value);
    }
    return py::detail::cast_op<double>(caster);
}

TemporalEvent eventFromFields(py::handle id, py::handle valid_from, py::handle valid_to, py::handle recorded_at,
                              py::handle type, py::handle data, py::handle causal_links, py::handle branch_id,
                              py::handle confidence) {
    TemporalEvent event;
    event.id = TextField::convert(id, "id");
    event.valid_from = EventTimeField::convert(valid_from, "valid_from");
    event.valid_to = EventTimeField::convert(valid_to, "valid_to");
    event.recorded_at = EventTimeField::convert(recorded_at, "recorded_at");
    event.type = TextField::convert(type, "type");
    event.data = DataField::convert(data, "data");
    event.causal_links = LinksField::convert(causal_links, "causal_links");
    event.branch_id = TextField::convert(branch_id, "branch_id");
    event.confidence = ConfidenceField::convert(confidence, "confidence");
    return event;
}

py::tuple eventState(const TemporalEvent& event) {
    return py::make_tuple(event.id, event.valid_from, event.valid_to, event.recorded_at, event.type, event.data,
                          event.causal_links, event.branch_id, event.confidence);
}

TemporalEvent eventFromState(const py::tuple& state) {
    constexpr std::size_t field_count = 9;
    if (state.size() != field_count) {
        throw py::value_error("TemporalEvent state must hold 9 fields, not " + std::to_string(state.size()));
    }
    const auto field = [&state](Py_ssize_t index) { return py::handle(PyTuple_GET_ITEM(state.ptr(), index)); };
    return eventFromFields(field(0), field(1), field(2), field(3), field(4), field(5), field(6), field(7), field(8));
}

}  // namespace orvelin::python
