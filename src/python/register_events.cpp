// Python faces of the value types: AllenRelation, TemporalEvent, TimeWindow.
//
// TemporalEvent and TimeWindow behave as values: == compares fields, copies and pickles
// carry the fields, and nothing hashes (the fields can change).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "orvelin/core/allen_relation.hpp"
#include "orvelin/core/temporal_event.hpp"
#include "python/bindings.hpp"
#include "python/event_fields.hpp"
#include "python/reprs.hpp"
#include "python/time_point_caster.hpp"
#include "python/value_equality.hpp"

namespace py = pybind11;

namespace orvelin::python {
namespace {

// The thirteen values are listed so that each relation and its inverse sit at the same distance
// from Equals. For example, Meets is second and MetBy second from last, and Contains pairs with
// During.
void registerAllenRelation(py::module_& m) {
    // export_values is not called, so the names are reached only as AllenRelation.Meets and so on,
    // never as module-level attributes.
    py::enum_<AllenRelation>(m, "AllenRelation", "One of Allen's thirteen relations between two closed intervals.")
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

// A read-write field whose setter converts through Kind under the field's own name.
template <typename Kind, auto Member>
void defineField(py::class_<TemporalEvent>& cls, const char* name, const char* doc) {
    // The getter returns the member by value, so reading gives a copy. The setter assigns only
    // after Kind::convert succeeds, which means a rejected value raises and leaves the field as it
    // was. The field's own name is passed to convert for its error message.
    cls.def_property(
        name, [](const TemporalEvent& event) { return event.*Member; },
        [name](TemporalEvent& event, FieldValue<Kind> value) { event.*Member = Kind::convert(value.object, name); },
        doc);
}

// copy.copy and copy.deepcopy give an independent value; the fields hold no shared objects.
template <typename T, typename Class>
void defineCopies(Class& cls) {
    // Both hooks build T with its copy constructor and hand the result to pybind11 as a new Python
    // object. The memo is accepted only to fit the deepcopy protocol and is never consulted.
    cls.def(
           "__copy__", [](const T& self) { return T(self); }, "An independent copy.")
        .def(
            "__deepcopy__", [](const T& self, const py::dict& /*memo*/) { return T(self); }, py::arg("memo"),
            "An independent copy.");
}

// Each FieldValue only carries its raw Python object. The actual conversions, and their errors,
// happen in eventFromFields, which receives all nine objects in this keyword order.
TemporalEvent eventFromKeywords(FieldValue<TextField> id, FieldValue<EventTimeField> valid_from,
                                FieldValue<EventTimeField> valid_to, FieldValue<EventTimeField> recorded_at,
                                FieldValue<TextField> type, FieldValue<DataField> data,
                                FieldValue<LinksField> causal_links, FieldValue<TextField> branch_id,
                                FieldValue<ConfidenceField> confidence) {
    return eventFromFields(id.object, valid_from.object, valid_to.object, recorded_at.object, type.object, data.object,
                           causal_links.object, branch_id.object, confidence.object);
}

void registerTemporalEvent(py::module_& m) {
    // A default-constructed event supplies the keyword defaults, so an omitted field gets the C++
    // default. pybind11 converts each of these values to a Python object once, when the
    // constructor is defined.
    const TemporalEvent defaults;
    py::class_<TemporalEvent> cls(m, "TemporalEvent",
                                  "One version of an event: when it was true, when it was learned, its causes "
                                  "and its branch.");
    // data and causal_links default to an empty dict and list built here rather than to the
    // event's own members. kw_only makes every argument keyword-only, so TemporalEvent('x') raises
    // TypeError.
    cls.def(py::init(&eventFromKeywords), py::kw_only(), py::arg("id") = defaults.id,
            py::arg("valid_from") = defaults.valid_from, py::arg("valid_to") = defaults.valid_to,
            py::arg("recorded_at") = defaults.recorded_at, py::arg("type") = defaults.type,
            py::arg("data") = py::dict(), py::arg("causal_links") = py::list(),
            py::arg("branch_id") = defaults.branch_id, py::arg("confidence") = defaults.confidence,
            "Build an event from keyword fields; a field left out keeps the default of an empty event on main.");
    // Each field is declared with the same FieldValue kind as its constructor keyword. Assigning
    // event.valid_from therefore goes through the same conversion kind as
    // TemporalEvent(valid_from=...).
    defineField<TextField, &TemporalEvent::id>(cls, "id", "The identifier that every version of the event shares.");
    defineField<EventTimeField, &TemporalEvent::valid_from>(cls, "valid_from",
                                                            "Start of the valid interval: when it became true.");
    defineField<EventTimeField, &TemporalEvent::valid_to>(cls, "valid_to", "End of the valid interval, inclusive.");
    defineField<EventTimeField, &TemporalEvent::recorded_at>(cls, "recorded_at",
                                                             "Transaction time: when the agent learned of it.");
    defineField<TextField, &TemporalEvent::type>(cls, "type", "Category, for example 'perception' or 'action'.");
    defineField<DataField, &TemporalEvent::data>(cls, "data",
                                                 "String metadata; reading gives a copy with keys in byte order.");
    defineField<LinksField, &TemporalEvent::causal_links>(
        cls, "causal_links", "Ids of the events this one depends on, in the caller's order; reading gives a copy.");
    defineField<TextField, &TemporalEvent::branch_id>(cls, "branch_id",
                                                      "'main' for ground truth, any other name for a projection.");
    defineField<ConfidenceField, &TemporalEvent::confidence>(cls, "confidence",
                                                             "Probability by convention; never checked.");
    // is_operator makes a failed conversion of other return NotImplemented instead of raising.
    // Defining __eq__ without __hash__ leads pybind11 to set __hash__ to None, which is what makes
    // events unhashable.
    cls.def("__repr__", &eventRepr, "The id, branch and type, for reading.")
        .def("__eq__", &sameEvent, py::is_operator(), py::arg("other"), "True when every field is equal.")
        .def(py::pickle(&eventState, &eventFromState));
    // Copies are added after pickling, so copy.copy uses __copy__ directly rather than going
    // through the pickle state.
    defineCopies<TemporalEvent>(cls);
}

void registerTimeWindow(py::module_& m) {
    // The ends are query bounds, not stored times: the whole datetime range is allowed.
    py::class_<TimeWindow> cls(m, "TimeWindow", "A closed valid-time window [start, end], both ends inclusive.");
    // Neither constructor checks the order of the ends, so a window whose start lies after its end
    // is kept as given.
    cls.def(py::init<>(), "A window whose ends are both the epoch.")
        .def(py::init<TimePoint, TimePoint>(), py::arg("start"), py::arg("end"),
             "A window from start to end, as given; the order is not checked.")
        .def_readwrite("start", &TimeWindow::start, "The first instant of the window.")
        .def_readwrite("end", &TimeWindow::end, "The last instant of the window.")
        .def("__repr__", &windowRepr, "Both ends as ISO 8601 text in UTC.")
        .def("__eq__", &sameWindow, py::is_operator(), py::arg("other"), "True when both ends are equal.")
        .def(py::pickle([](const TimeWindow& window) { return py::make_tuple(window.start, window.end); },
                        [](const py::tuple& state) {
                            // A state tuple of any other length is refused here, before it reaches
                            // the index access below. For example, a one-element tuple gives
                            // "TimeWindow state must hold 2 ends, not 1".
                            if (state.size() != 2) {
                                throw py::value_error("TimeWindow state must hold 2 ends, not " +
                                                      std::to_string(state.size()));
                            }
                            // Each end is cast back through the TimePoint caster. As with the
                            // constructor, the order of the ends is not checked.
                            return TimeWindow(state[0].cast<TimePoint>(), state[1].cast<TimePoint>());
                        }));
    // The copies share no state with the original, because TimeWindow holds only its two TimePoint
    // ends.
    defineCopies<TimeWindow>(cls);
}

}  // namespace

// None of the three registrations refers to another's Python class, so the order of these calls
// carries no dependency here.
void registerEvents(py::module_& m) {
    registerAllenRelation(m);
    registerTemporalEvent(m);
    registerTimeWindow(m);
}

}  // namespace orvelin::python
