// Python face of TemporalPersistence: snapshot files of a store.
#include <pybind11/pybind11.h>
#include "orvelin/persistence/temporal_persistence.hpp"
#include "python/bindings.hpp"
#include "python/file_path.hpp"

namespace py = pybind11;

namespace orvelin::python {

void registerPersistence(py::module_& m) {
    py::class_<TemporalPersistence>(m, "TemporalPersistence",
                                    "Snapshot files of a store: save writes one atomically, load merges one in.")
        .def(py::init<TemporalCore&>(), py::arg("core"), py::keep_alive<1, 2>(),
             "Snapshots of the store; it keeps the store alive.")
        .def(
            "save",
            [](const TemporalPersistence& persistence, const FilePath& path) { persistence.save(path.native); },
            py::arg("path"), "Write the whole store to a snapshot file, replacing it atomically.")
        .def(
            "load",
            [](TemporalPersistence& persistence, const FilePath& path) { persistence.load(path.native); },
            py::arg("path"), "Merge a snapshot file into the store, all or nothing.")
        .def_property_readonly_static(
            "format_version", [](py::handle /*cls*/) { return TemporalPersistence::format_version; },
            "The snapshot format version that save writes and load requires.");
}

}  // namespace orvelin::python
