#include "python/fast_results.hpp"

#include <vector>

#include "python/name_cache.hpp"
#include "python/time_point_caster.hpp"

namespace py = pybind11;

namespace orvelin::python {

namespace {

// Owns new references until they are handed to a list.
class PendingItems {
public:
    PendingItems() = default;
    PendingItems(const PendingItems&) = delete;
    PendingItems& operator=(const PendingItems&) = delete;
    ~PendingItems() {
        for (PyObject* item : items_) Py_DECREF(item);
    }
    void push(PyObject* item) {
        try {
            items_.push_back(item);
        } catch (...) {
            Py_DECREF(item);
            throw;
        }
    }
    // A list that takes over every item.
    template <typename List>
    List toList() {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(items_.size()));
        if (list == nullptr) throw py::error_already_set();
        for (std::size_t i = 0; i < items_.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items_[i]);
        items_.clear();
        return py::reinterpret_steal<List>(list);
    }

private:
    std::vector<PyObject*> items_;
};

template <typename Read>
IdList idList(const TemporalCore& core, Read&& read) {
    NameCache& names = nameCacheOf(core);
    PendingItems items;
    read([&](IdView id) {
        items.push(names.get(id));
        return true;
    });
    return items.toList<IdList>();
}

}  // namespace

IdList causesOf(const TemporalCore& core, const std::string& id, const std::optional<TimePoint>& as_of,
                const std::optional<std::string>& branch) {
    return idList(core, [&](auto&& visit) { core.visitCauses(id, as_of, branch, visit); });
}

IdList effectsOf(const TemporalCore& core, const std::string& id, const std::optional<TimePoint>& as_of,
                 const std::optional<std::string>& branch) {
    return idList(core, [&](auto&& visit) { core.visitEffects(id, as_of, branch, visit); });
}

IdList ancestorsOf(const TemporalCore& core, const std::string& id, const std::optional<TimePoint>& as_of,
                   const std::optional<std::string>& branch) {
    return idList(core, [&](auto&& visit) { core.visitAncestors(id, as_of, branch, visit); });
}

IdList descendantsOf(const TemporalCore& core, const std::string& id, const std::optional<TimePoint>& as_of,
                     const std::optional<std::string>& branch) {
    return idList(core, [&](auto&& visit) { core.visitDescendants(id, as_of, branch, visit); });
}

IdList relatedTo(const TemporalCore& core, const std::string& id, AllenRelation relation,
                 const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch) {
    return idList(core, [&](auto&& visit) { core.visitRelated(id, relation, as_of, branch, visit); });
}

EventList eventsInRange(const TemporalCore& core, TimeWindow window, const std::optional<TimePoint>& as_of,
                        const std::optional<std::string>& branch) {
    PendingItems items;
    core.visitRange(window, as_of, branch, [&](const EventView& event) {
        items.push(py::cast(event.materialize()).release().ptr());
        return true;
    });
    return items.toList<EventList>();
}

}  // namespace orvelin::python
