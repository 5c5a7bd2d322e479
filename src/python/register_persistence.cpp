// Python face of TemporalPersistence: snapshot files of a store. Both file operations hold
// the store's mutex and run with the interpreter lock released; a load changes the store.
#include <pybind11/pybind11.h>

#include "orvelin/persistence/snapshot_errors.hpp"
#include "python/bindings.hpp"
#include "python/call_mode.hpp"
#include "python/file_path.hpp"
#include "python/guarded_objects.hpp"

namespace py = pybind11;

namespace orvelin::python {

namespace {

// A module-level exception class for a C++ one, a subclass of RuntimeError (what every failed
// load raised before the faults were told apart), so that existing handlers still catch it.
template <typename Fault>
void registerFault(py::module_& m, const char* name, const char* doc) {
    py::register_exception<Fault>(m, name, PyExc_RuntimeError).attr("__doc__") = doc;
}

}  // namespace

void registerPersistence(py::module_& m) {
    py::class_<GuardedPersistence>(m, "TemporalPersistence",
                                   "Snapshot files of a store: save writes one atomically, load merges one in.")
        .def(py::init<GuardedStore&>(), py::arg("core"), py::keep_alive<1, 2>(),
             "Snapshots of the store; it keeps the store alive.")
        .def(
            "save",
            [](const GuardedPersistence& self, const FilePath& path) {
                lockedCall<ReleasesGil>(self.store, [&] { self.persistence.save(path.native); });
            },
            py::arg("path"), "Write the whole store to a snapshot file, replacing it atomically.")
        .def(
            "load",
            [](GuardedPersistence& self, const FilePath& path) {
                lockedCall<JournalLocked<ReleasesGil>>(self.store, [&] { self.persistence.load(path.native); });
            },
            py::arg("path"),
            "Merge a snapshot file into the store, all or nothing. Damaged bytes raise SnapshotCorrupt, another "
            "format version SnapshotVersionError; a file that cannot be read raises RuntimeError.")
        .def_property_readonly_static(
            "format_version", [](py::handle /*cls*/) { return TemporalPersistence::format_version; },
            "The snapshot format version that save writes and load requires.");

    registerFault<SnapshotCorrupt>(m, "SnapshotCorrupt",
                                   "A snapshot file whose bytes are damaged: the wrong magic, truncated, or an "
                                   "absurd length.");
    registerFault<SnapshotVersionError>(m, "SnapshotVersionError",
                                        "A snapshot file in a format version this build cannot read.");
}

}  // namespace orvelin::python
