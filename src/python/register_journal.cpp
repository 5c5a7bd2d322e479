// Python face of the change journal and of swap, on TemporalCore: what durable memories
// use to write each change once and to replay changes made elsewhere.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <string_view>

#include "orvelin/core/temporal_core.hpp"
#include "orvelin/persistence/journal_codec.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace orvelin::python {

namespace {

py::bytes takeJournal(TemporalCore& core) { return py::bytes(encodeJournal(core.takeJournal())); }

void applyJournal(TemporalCore& core, const py::buffer& data) {
    const py::buffer_info info = data.request();
    if (info.ndim > 1 || info.itemsize != 1) throw py::type_error("apply_journal: data must be bytes-like");
    const auto size = static_cast<std::size_t>(info.size);
    applyEncodedJournal(core, std::string_view(static_cast<const char*>(info.ptr), size));
}

}  // namespace

void registerJournal(py::module_& m) {
    auto core = py::reinterpret_borrow<py::class_<TemporalCore>>(m.attr("TemporalCore"));
    core.def("start_journal", &TemporalCore::startJournal,
             "Start recording every change made from now on (what the store holds counts as recorded).")
        .def("stop_journal", &TemporalCore::stopJournal, "Stop recording changes and drop those not taken yet.")
        .def("journaling", &TemporalCore::journaling, "True while changes are being recorded.")
        .def("has_journal_changes", &TemporalCore::hasJournalChanges,
             "True when recorded changes wait to be taken.")
        .def("take_journal", &takeJournal,
             "The changes recorded since the journal started or was last taken, encoded as bytes; "
             "the journal keeps running, empty.")
        .def("apply_journal", &applyJournal, py::arg("data"),
             "Apply encoded changes (from take_journal, possibly of another store) in order. "
             "Malformed bytes raise RuntimeError and change nothing; applying while this store's own "
             "changes wait to be taken raises RuntimeError.")
        .def("swap", &TemporalCore::swap, py::arg("other"),
             "Exchange the whole contents of two stores; engines and adapters built on either keep "
             "working on the same object, now holding the other contents.");
}

}  // namespace orvelin::python
