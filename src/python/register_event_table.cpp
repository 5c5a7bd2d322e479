// Python face of EventTable: TemporalCore.events_table and the EventsTable it returns, which
// Arrow consumers (pyarrow, polars, DuckDB, pandas through pyarrow) read through the PyCapsule
// protocol: __arrow_c_stream__ hands out the rows once, __arrow_c_schema__ the fixed schema.
//
// The rows are copied under the store's mutex with the interpreter lock released, so the
// table outlives any later change to the store and the store itself.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvelin/engine/event_table.hpp"
#include "python/bindings.hpp"
#include "python/call_mode.hpp"
#include "python/guarded_store.hpp"
#include "python/time_point_caster.hpp"
#include "python/utf8_text.hpp"

namespace py = pybind11;

namespace orvelin::python {
namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";
constexpr const char* kSchemaCapsule = "arrow_schema";

// An events table as Python holds it: the rows until a consumer takes them, once.
class EventsTable {
public:
    explicit EventsTable(EventTable table) : rows_(table.rows()), table_(std::move(table)) {}

    std::size_t rows() const noexcept { return rows_; }
    bool consumed() const noexcept { return !table_; }

    // Hands the rows to the stream in `out` and lets go of them here.
    void exportOnce(ArrowArrayStream* out) {
        if (!table_) throw py::value_error("this events table was already read: call events_table again");
        table_->exportStream(out);
        table_.reset();
    }

private:
    std::size_t rows_;
    std::optional<EventTable> table_;
};

// A capsule's destructor: releases what the consumer left unreleased, then frees the struct.
template <typename Struct>
void releaseCapsule(PyObject* capsule, const char* name) {
    std::unique_ptr<Struct> exported(static_cast<Struct*>(PyCapsule_GetPointer(capsule, name)));
    if (!exported) {
        PyErr_Clear();
        return;
    }
    if (exported->release != nullptr) exported->release(exported.get());
}

void releaseStreamCapsule(PyObject* capsule) { releaseCapsule<ArrowArrayStream>(capsule, kStreamCapsule); }
void releaseSchemaCapsule(PyObject* capsule) { releaseCapsule<ArrowSchema>(capsule, kSchemaCapsule); }

// A capsule named `name` owning `exported`, a struct a consumer has not released yet.
template <typename Struct>
py::capsule capsuleOf(std::unique_ptr<Struct> exported, const char* name, PyCapsule_Destructor destructor) {
    PyObject* capsule = PyCapsule_New(exported.get(), name, destructor);
    if (capsule == nullptr) {
        exported->release(exported.get());
        throw py::error_already_set();
    }
    static_cast<void>(exported.release());  // the capsule's destructor takes it back
    return py::reinterpret_steal<py::capsule>(capsule);
}

py::capsule streamCapsule(EventsTable& table, const py::object& requested_schema) {
    // The schema is fixed: a requested one is not applied, which the protocol allows.
    static_cast<void>(requested_schema);
    auto stream = std::make_unique<ArrowArrayStream>();
    table.exportOnce(stream.get());
    return capsuleOf(std::move(stream), kStreamCapsule, &releaseStreamCapsule);
}

py::capsule schemaCapsule() {
    auto schema = std::make_unique<ArrowSchema>();
    EventTable::exportSchema(schema.get());
    return capsuleOf(std::move(schema), kSchemaCapsule, &releaseSchemaCapsule);
}

TableVersions versionsOf(const Text<"versions">& name) {
    if (const auto versions = tableVersionsNamed(name.value)) return *versions;
    throw py::value_error("versions must be 'current', 'all' or 'stored', not " +
                          py::repr(py::str(name.value)).cast<std::string>());
}

EventsTable eventsTable(GuardedStore& store, const std::optional<TimeWindow>& window,
                        const std::optional<TimePoint>& as_of, const std::optional<Text<"branch">>& branch,
                        const Text<"versions">& versions) {
    const EventTableQuery query{
        .window = window, .as_of = as_of, .branch = optionalText(branch), .versions = versionsOf(versions)};
    return EventsTable(lockedCall<ReleasesGil>(store, [&] { return EventTable::build(store.core, query); }));
}

}  // namespace

void registerEventTable(py::module_& m) {
    py::class_<EventsTable>(m, "EventsTable",
                            "Versions of a store as one Arrow table, copied out when it was made; read it once with "
                            "pyarrow.table(t), polars.DataFrame(t) or duckdb.sql('select ... from t').")
        .def("__arrow_c_stream__", &streamCapsule, py::arg("requested_schema") = py::none(),
             "A PyCapsule 'arrow_array_stream' yielding the rows as one batch; a table is read once. "
             "requested_schema is not applied: the schema is fixed.")
        .def(
            "__arrow_c_schema__", [](const EventsTable& /*table*/) { return schemaCapsule(); },
            "A PyCapsule 'arrow_schema' holding the fixed schema of every events table.")
        .def("__len__", &EventsTable::rows, "The number of rows.")
        .def_property_readonly("consumed", &EventsTable::consumed, "True once a consumer has taken the rows.")
        .def(
            "__repr__",
            [](const EventsTable& table) {
                return "<orvelin.EventsTable " + std::to_string(table.rows()) + " rows" +
                       (table.consumed() ? ", consumed>" : ">");
            },
            "The number of rows, and whether they were read.");

    auto core = py::reinterpret_borrow<py::class_<GuardedStore>>(m.attr("TemporalCore"));
    core.def("events_table", &eventsTable, py::kw_only(), py::arg("window") = py::none(), py::arg("as_of") = py::none(),
             py::arg("branch") = py::none(), py::arg("versions") = "current",
             "Versions as an Arrow table, copied now: 'current' (the default) holds per id the version get() "
             "returns, 'all' every visible version as query_range() returns them, both within the window when "
             "given; 'stored' every stored version in append order, refuted branches included, and takes no "
             "window, as_of or branch.");
}

}  // namespace orvelin::python
