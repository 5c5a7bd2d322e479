// Python face of erasure on TemporalCore: erase(ids) and erase_where(...).
//
// An erasure renumbers the ids that stay, so the store's cache of id strs is dropped with
// it, under the same hold of the store's mutex; the cache also held the erased names.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvelin/core/erasure_rule.hpp"
#include "orvelin/core/temporal_core.hpp"
#include "python/bindings.hpp"
#include "python/call_mode.hpp"
#include "python/event_fields.hpp"
#include "python/guarded_store.hpp"
#include "python/utf8_text.hpp"

namespace py = pybind11;

namespace orvelin::python {
namespace {

std::string typeName(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The ids of erase(): any iterable of str but a str or bytes, which would split into characters.
std::vector<std::string> idsOf(py::handle ids) {
    PyObject* object = ids.ptr();
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) ||
        !py::isinstance<py::iterable>(ids)) {
        throw py::type_error("erase takes a list of ids, not " + typeName(ids));
    }
    std::vector<std::string> result;
    for (const py::handle item : ids) {
        auto text = loadUtf8(item, "erase: id");
        if (!text) {
            throw py::type_error("erase takes a list of ids: item " + std::to_string(result.size()) + " is " +
                                 typeName(item) + ", not str");
        }
        result.push_back(std::move(*text));
    }
    return result;
}

// Runs an erasure under the store's mutex, without the interpreter lock, then drops the
// cached names while both are held.
template <typename Erasure>
std::size_t erased(GuardedStore& store, Erasure&& erasure) {
    return lockedCall<Quick>(store, [&] {
        const std::uint64_t before = store.core.generation();
        const std::size_t count = JournalLocked<ReleasesGil>::run([&] { return erasure(store.core); });
        if (store.core.generation() != before) store.names.reset();
        return count;
    });
}

std::size_t erase(GuardedStore& store, const FieldValue<LinksField>& ids) {
    const std::vector<std::string> names = idsOf(ids.object);
    return erased(store, [&](TemporalCore& core) { return core.erase(names); });
}

std::size_t eraseWhere(GuardedStore& store, const std::optional<FieldValue<EventTimeField>>& recorded_before,
                       const std::optional<FieldValue<LinksField>>& types,
                       const std::optional<FieldValue<TextField>>& branch,
                       const std::optional<FieldValue<DataField>>& where) {
    ErasureRule rule;
    if (recorded_before) rule.recorded_before = EventTimeField::convert(recorded_before->object, "recorded_before");
    if (types) rule.types = LinksField::convert(types->object, "types");
    if (branch) rule.branch = TextField::convert(branch->object, "branch");
    if (where) {
        for (auto& [key, value] : DataField::convert(where->object, "where")) rule.where.emplace_back(key, value);
    }
    if (rule.empty()) {
        throw py::value_error(
            "erase_where needs at least one condition (recorded_before, types, branch or where): without one it "
            "would erase everything");
    }
    return erased(store, [&](TemporalCore& core) { return core.eraseWhere(rule); });
}

}  // namespace

void registerErasure(py::module_& m) {
    auto core = py::reinterpret_borrow<py::class_<GuardedStore>>(m.attr("TemporalCore"));
    core.def("erase", &erase, py::arg("ids"),
             "Erase every version of these ids, on every branch, promotion copies included; returns how many "
             "versions went. Erasure forgets: as-of reads of earlier times no longer see them, links to them stay "
             "as names. It cannot be undone.")
        .def("erase_where", &eraseWhere, py::kw_only(), py::arg("recorded_before") = py::none(),
             py::arg("types") = py::none(), py::arg("branch") = py::none(), py::arg("where") = py::none(),
             "Erase every version that meets all the given conditions (recorded before a time, of one of the "
             "types, on the branch, holding every metadata pair of where); returns how many went. Without a "
             "condition it is refused. It cannot be undone.")
        .def_property_readonly(
            "generation",
            [](GuardedStore& store) { return lockedCall<Quick>(store, [&] { return store.core.generation(); }); },
            "Changes each time a prune or an erasure removes versions.");
}

}  // namespace orvelin::python
