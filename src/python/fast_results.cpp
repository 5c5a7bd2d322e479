#include "python/fast_results.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "python/interpreter_lock.hpp"
#include "python/time_point_caster.hpp"

namespace py = pybind11;

namespace orvelin::python {

namespace {

// A list of known length, filled item by item. The collector does not see it until it is
// full, so that no other thread can reach its empty slots while the interpreter lock is
// handed around during the filling.
template <typename List>
class FilledList {
public:
    explicit FilledList(std::size_t size) : list_(PyList_New(static_cast<Py_ssize_t>(size))) {
        if (list_ == nullptr) throw py::error_already_set();
        PyObject_GC_UnTrack(list_);
    }
    FilledList(const FilledList&) = delete;
    FilledList& operator=(const FilledList&) = delete;
    ~FilledList() { Py_XDECREF(list_); }  // the slots not filled yet are null, which the list allows

    // Takes over a new reference as the next item.
    void push(PyObject* item) noexcept { PyList_SET_ITEM(list_, next_++, item); }
    List take() && {
        PyObject_GC_Track(list_);
        return py::reinterpret_steal<List>(std::exchange(list_, nullptr));
    }

private:
    PyObject* list_;
    Py_ssize_t next_ = 0;
};

// The ids a visiting read hands out, read under the store's mutex without the interpreter
// lock, then named from the cache while the mutex still keeps the names in place.
template <typename Read>
IdList idList(GuardedStore& store, Read&& read) {
    const StoreLock lock(store);
    std::vector<std::uint32_t> numbers;
    ReleasesGil::run([&] {
        read([&numbers](IdView id) {
            numbers.push_back(id.number);
            return true;
        });
    });
    FilledList<IdList> list(numbers.size());
    InterpreterYield yield;
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i + 2 * kAhead < numbers.size()) store.names.prefetchSlot(numbers[i + 2 * kAhead]);
        if (i + kAhead < numbers.size()) store.names.prefetchName(numbers[i + kAhead]);
        list.push(store.names.get(store.core, numbers[i]));
        yield();
    }
    return std::move(list).take();
}

// Events copied out of the store, each on the heap already, so that turning it into a Python
// object only hands the pointer over.
using CopiedEvents = std::vector<std::unique_ptr<TemporalEvent>>;

// A visitor that copies each event it is handed into `events`.
auto copyInto(CopiedEvents& events) {
    return [&events](const EventView& event) {
        events.push_back(std::make_unique<TemporalEvent>(event.materialize()));
        return true;
    };
}

// The events that read(events) copies under the store's mutex without the interpreter lock;
// the list is built after the mutex is released.
template <typename Read>
EventList copiedEvents(GuardedStore& store, Read&& read) {
    CopiedEvents events;
    {
        const StoreLock lock(store);
        ReleasesGil::run([&] { read(events); });
    }
    FilledList<EventList> list(events.size());
    InterpreterYield yield;
    for (auto& event : events) {
        list.push(py::cast(std::move(event)).release().ptr());
        yield();
    }
    return std::move(list).take();
}

}  // namespace

IdList causesOf(ReleasesGil /*mode*/, GuardedStore& store, const std::string& id, const std::optional<TimePoint>& as_of,
                const std::optional<std::string>& branch) {
    return idList(store, [&](auto&& visit) { store.core.visitCauses(id, as_of, branch, visit); });
}

IdList effectsOf(ReleasesGil /*mode*/, GuardedStore& store, const std::string& id,
                 const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch) {
    return idList(store, [&](auto&& visit) { store.core.visitEffects(id, as_of, branch, visit); });
}

IdList ancestorsOf(ReleasesGil /*mode*/, GuardedStore& store, const std::string& id,
                   const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch) {
    return idList(store, [&](auto&& visit) { store.core.visitAncestors(id, as_of, branch, visit); });
}

IdList descendantsOf(ReleasesGil /*mode*/, GuardedStore& store, const std::string& id,
                     const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch) {
    return idList(store, [&](auto&& visit) { store.core.visitDescendants(id, as_of, branch, visit); });
}

IdList relatedTo(ReleasesGil /*mode*/, GuardedStore& store, const std::string& id, AllenRelation relation,
                 const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch, Versions which) {
    return idList(store, [&](auto&& visit) { store.core.visitRelated(id, relation, as_of, branch, visit, which); });
}

EventList eventsInRange(ReleasesGil /*mode*/, GuardedStore& store, TimeWindow window,
                        const std::optional<TimePoint>& as_of, const std::optional<std::string>& branch,
                        Versions which) {
    return copiedEvents(
        store, [&](CopiedEvents& events) { store.core.visitRange(window, as_of, branch, copyInto(events), which); });
}

EventList allEvents(ReleasesGil /*mode*/, GuardedStore& store) {
    return copiedEvents(store, [&](CopiedEvents& events) {
        events.reserve(store.core.eventCount());
        store.core.visitAllEvents(copyInto(events));
    });
}

EventList projections(ReleasesGil /*mode*/, GuardedStore& store, const std::optional<std::string>& branch) {
    return copiedEvents(store, [&](CopiedEvents& events) { store.core.visitProjections(branch, copyInto(events)); });
}

}  // namespace orvelin::python
