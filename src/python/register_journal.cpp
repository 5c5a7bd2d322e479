// Python face of the change journal and of swap, on TemporalCore: what durable memories
// use to write each change once and to replay changes made elsewhere.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <string_view>

#include "orvelin/core/temporal_core.hpp"
#include "orvelin/persistence/journal_codec.hpp"
#include "python/bindings.hpp"
#include "python/call_mode.hpp"
#include "python/guarded_store.hpp"

namespace py = pybind11;

namespace orvelin::python {

namespace {

py::bytes takeJournal(GuardedStore& store) {
    const std::string encoded = lockedCall<ReleasesGil>(store, [&] { return encodeJournal(store.core.takeJournal()); });
    return py::bytes(encoded);
}

// Bytes are immutable and stay referenced by the call, so the store reads them in place
// without the interpreter lock; any other buffer could change meanwhile and is copied first.
void applyJournal(GuardedStore& store, const py::buffer& data) {
    const py::buffer_info info = data.request();
    if (info.ndim > 1 || info.itemsize != 1) throw py::type_error("apply_journal: data must be bytes-like");
    const std::string_view exported(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size));
    std::string copy;
    if (!PyBytes_Check(data.ptr())) copy.assign(exported);
    const std::string_view bytes = PyBytes_Check(data.ptr()) ? exported : std::string_view(copy);
    lockedCall<Quick>(store, [&] {
        const std::uint64_t before = store.core.generation();
        // An applied erasure renumbers the ids: the cached names go with it, under the same hold.
        const auto reset = [&] {
            if (store.core.generation() != before) store.names.reset();
        };
        try {
            JournalLocked<ReleasesGil>::run([&] { applyEncodedJournal(store.core, bytes); });
        } catch (...) {
            reset();
            throw;
        }
        reset();
    });
}

// A member of the store without arguments, run as Mode under the store's mutex.
template <typename Mode, auto Member>
auto onCore() {
    return [](GuardedStore& store) { return lockedCall<Mode>(store, [&] { return (store.core.*Member)(); }); };
}

}  // namespace

void registerJournal(py::module_& m) {
    auto core = py::reinterpret_borrow<py::class_<GuardedStore>>(m.attr("TemporalCore"));
    core.def("start_journal", onCore<Quick, &TemporalCore::startJournal>(),
             "Start recording every change made from now on (what the store holds counts as recorded).")
        .def("stop_journal", onCore<Quick, &TemporalCore::stopJournal>(),
             "Stop recording changes and drop those not taken yet.")
        .def("journaling", onCore<Quick, &TemporalCore::journaling>(), "True while changes are being recorded.")
        .def("has_journal_changes", onCore<Quick, &TemporalCore::hasJournalChanges>(),
             "True when recorded changes wait to be taken.")
        .def("take_journal", &takeJournal,
             "The changes recorded since the journal started or was last taken, encoded as bytes; "
             "the journal keeps running, empty.")
        .def("apply_journal", &applyJournal, py::arg("data"),
             "Apply encoded changes (from take_journal, possibly of another store) in order. "
             "Malformed bytes raise RuntimeError and change nothing; applying while this store's own "
             "changes wait to be taken raises RuntimeError.")
        .def(
            "swap",
            [](GuardedStore& store, GuardedStore& other) {
                lockedCall<JournalLocked<Quick>>(store, other, [&] {
                    store.core.swap(other.core);
                    store.names.swap(other.names);
                });
            },
            py::arg("other"),
            "Exchange the whole contents of two stores; engines and adapters built on either keep "
            "working on the same object, now holding the other contents.");
}

}  // namespace orvelin::python
