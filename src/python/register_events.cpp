// Python faces of the value types: AllenRelation, TemporalEvent, TimeWindow.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "orvelin/core/allen_relation.hpp"
#include "orvelin/core/temporal_event.hpp"
#include "python/bindings.hpp"
#include "python/time_point_caster.hpp"

namespace py = pybind11;

namespace orvelin::python {
namespace {

// Shown verbatim: ids, branches and types are the caller's own text.
std::string eventRepr(const TemporalEvent& event) {
    return "<TemporalEvent id='" + event.id + "' branch='" + event.branch_id + "' type='" + event.type + "'>";
}

void registerAllenRelation(py::module_& m) {
    py::enum_<AllenRelation>(m, "AllenRelation")
        .value("Precedes", AllenRelation::Precedes)
        .value("Meets", AllenRelation::Meets)
        .value("Overlaps", AllenRelation::Overlaps)
        .value("FinishedBy", AllenRelation::FinishedBy)
        .value("Contains", AllenRelation::Contains)
        .value("Starts", AllenRelation::Starts)
        .value("Equals", AllenRelation::Equals)
        .value("StartedBy", AllenRelation::StartedBy)
        .value("During", AllenRelation::During)
        .value("Finishes", AllenRelation::Finishes)
        .value("OverlappedBy", AllenRelation::OverlappedBy)
        .value("MetBy", AllenRelation::MetBy)
        .value("PrecededBy", AllenRelation::PrecededBy);
}

void registerTemporalEvent(py::module_& m) {
    py::class_<TemporalEvent>(m, "TemporalEvent")
        .def(py::init<>())
        .def_readwrite("id", &TemporalEvent::id)
        .def_readwrite("valid_from", &TemporalEvent::valid_from)
        .def_readwrite("valid_to", &TemporalEvent::valid_to)
        .def_readwrite("recorded_at", &TemporalEvent::recorded_at)
        .def_readwrite("type", &TemporalEvent::type)
        .def_readwrite("data", &TemporalEvent::data)
        .def_readwrite("causal_links", &TemporalEvent::causal_links)
        .def_readwrite("branch_id", &TemporalEvent::branch_id)
        .def_readwrite("confidence", &TemporalEvent::confidence)
        .def("__repr__", &eventRepr);
}

void registerTimeWindow(py::module_& m) {
    py::class_<TimeWindow>(m, "TimeWindow")
        .def(py::init<>())
        .def(py::init<TimePoint, TimePoint>(), py::arg("start"), py::arg("end"))
        .def_readwrite("start", &TimeWindow::start)
        .def_readwrite("end", &TimeWindow::end);
}

}  // namespace

void registerEvents(py::module_& m) {
    registerAllenRelation(m);
    registerTemporalEvent(m);
    registerTimeWindow(m);
}

}  // namespace orvelin::python
