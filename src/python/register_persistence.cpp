// Python face of TemporalPersistence: snapshot files of a store.
#include <pybind11/pybind11.h>

#include "orvelin/persistence/temporal_persistence.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace orvelin::python {

void registerPersistence(py::module_& m) {
    // The persistence object refers to the store without owning it.
    py::class_<TemporalPersistence>(m, "TemporalPersistence")
        .def(py::init<TemporalCore&>(), py::arg("core"), py::keep_alive<1, 2>())
        .def("save", &TemporalPersistence::save, py::arg("path"))
        .def("load", &TemporalPersistence::load, py::arg("path"))
        .def_property_readonly_static("format_version",
                                      [](py::handle /*cls*/) { return TemporalPersistence::format_version; });
}

}  // namespace orvelin::python
