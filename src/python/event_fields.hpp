// The fields of TemporalEvent as Python sets them: through the keyword constructor, the
// property setters and unpickling.
//
// The binding converts these values itself rather than leaving them to pybind11, so that a
// refusal names the field: TypeError "<field> must be <type>, not <type of the value>", and
// ValueError for text that is not UTF-8 or a time outside the range a store can keep.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvelin/core/temporal_event.hpp"
#include "orvelin/core/time_point.hpp"

namespace orvelin::python {

// What each kind of field expects; `name` is the type that signatures and stubs show.
struct TextField {
    static constexpr auto name = pybind11::detail::const_name("str");
    static std::string convert(pybind11::handle value, std::string_view field);
};
struct EventTimeField {
    static constexpr auto name = pybind11::detail::const_name("datetime.datetime");
    static TimePoint convert(pybind11::handle value, std::string_view field);
};
struct DataField {
    static constexpr auto name = pybind11::detail::const_name("collections.abc.Mapping[str, str]");
    static std::map<std::string, std::string> convert(pybind11::handle value, std::string_view field);
};
struct LinksField {
    static constexpr auto name = pybind11::detail::const_name("collections.abc.Iterable[str]");
    static std::vector<std::string> convert(pybind11::handle value, std::string_view field);
};
struct ConfidenceField {
    static constexpr auto name = pybind11::detail::make_caster<double>::name;
    static double convert(pybind11::handle value, std::string_view field);
};

// A field's value as Python passed it, converted later by Kind::convert under the field's
// name. Every object loads, so pybind11's own refusal never hides the field's.
template <typename Kind>
struct FieldValue {
    pybind11::handle object;
};

// The event that TemporalEvent(**fields) and unpickling build, each field converted in order.
TemporalEvent eventFromFields(pybind11::handle id, pybind11::handle valid_from, pybind11::handle valid_to,
                              pybind11::handle recorded_at, pybind11::handle type, pybind11::handle data,
                              pybind11::handle causal_links, pybind11::handle branch_id, pybind11::handle confidence);

// The pickled form of an event: a tuple of its nine fields, in declaration order.
pybind11::tuple eventState(const TemporalEvent& event);
// The event of a pickled form, checked as the keyword constructor checks its fields.
TemporalEvent eventFromState(const pybind11::tuple& state);

}  // namespace orvelin::python

namespace pybind11::detail {

template <typename Kind>
struct type_caster<orvelin::python::FieldValue<Kind>> {
    PYBIND11_TYPE_CASTER(orvelin::python::FieldValue<Kind>, Kind::name);

    bool load(handle src, bool /*convert*/) {
        value.object = src;
        return static_cast<bool>(src);
    }

    static handle cast(const orvelin::python::FieldValue<Kind>& src, return_value_policy /*policy*/,
                       handle /*parent*/) {
        return src.object.inc_ref();
    }
};

}  // namespace pybind11::detail
