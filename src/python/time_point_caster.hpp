// Conversion between TimePoint and aware datetime.datetime.
//
// Both directions use the interpreter's datetime C interface and integer arithmetic on the
// calendar fields, so every instant a datetime can hold converts exactly to the microsecond
// and back. A naive datetime is refused: its instant is ambiguous.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include <datetime.h>

#include "orvelin/core/time_point.hpp"

namespace orvelin::python {

// What the caster needs from the datetime module, looked up once per process.
struct DatetimeApi {
    PyDateTime_CAPI* capi = nullptr;
    PyObject* utcoffset = nullptr;  // datetime.utcoffset, bypassing subclass overrides
};

// Set by importDatetimeApi() when the module body starts; sub-interpreters are refused,
// so one process-wide copy serves every conversion.
inline DatetimeApi datetime_api;

// Imports the datetime C interface; throws error_already_set if the interpreter refuses.
inline void importDatetimeApi() {
    auto* capi = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (capi == nullptr) {
        throw pybind11::error_already_set();
    }
    PyObject* utcoffset = PyObject_GetAttrString(reinterpret_cast<PyObject*>(capi->DateTimeType), "utcoffset");
    if (utcoffset == nullptr) {
        throw pybind11::error_already_set();
    }
    // Both live as long as the process: the datetime module is never unloaded.
    datetime_api = DatetimeApi{capi, utcoffset};
}

namespace detail {

inline constexpr std::int64_t micros_per_second = 1'000'000;
inline constexpr std::int64_t micros_per_day = 86'400 * micros_per_second;

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's days_from_civil).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date of a day count since 1970-01-01 (Hinnant's civil_from_days).
constexpr CivilDate civilFromDays(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

inline std::int64_t deltaMicros(PyObject* delta) noexcept {
    return (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(delta)) * 86'400 +
            PyDateTime_DELTA_GET_SECONDS(delta)) *
               micros_per_second +
           PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

// The datetime's wall-clock fields as microseconds since 1970-01-01T00:00:00 of its own zone.
inline std::int64_t wallClockMicros(PyObject* dt) noexcept {
    const std::int64_t days = daysFromCivil(PyDateTime_GET_YEAR(dt), static_cast<unsigned>(PyDateTime_GET_MONTH(dt)),
                                            static_cast<unsigned>(PyDateTime_GET_DAY(dt)));
    const std::int64_t seconds = days * 86'400 + PyDateTime_DATE_GET_HOUR(dt) * 3'600 +
                                 PyDateTime_DATE_GET_MINUTE(dt) * 60 + PyDateTime_DATE_GET_SECOND(dt);
    return seconds * micros_per_second + PyDateTime_DATE_GET_MICROSECOND(dt);
}

[[noreturn]] inline void throwNaive() {
    throw pybind11::value_error(
        "ORVELIN time_point caster: naive datetime is ambiguous. Pass a tz-aware datetime, "
        "e.g. datetime.now(timezone.utc).");
}

// The UTC offset of an aware datetime in microseconds; throws for a naive one.
inline std::int64_t utcOffsetMicros(PyObject* dt) {
    PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(dt);
    if (tzinfo == Py_None) {
        throwNaive();
    }
    if (tzinfo == datetime_api.capi->TimeZone_UTC) {
        return 0;
    }
    // The interpreter's own utcoffset() validates what the tzinfo returns.
    auto offset = pybind11::reinterpret_steal<pybind11::object>(PyObject_CallOneArg(datetime_api.utcoffset, dt));
    if (!offset) {
        throw pybind11::error_already_set();
    }
    if (offset.is_none()) {
        throwNaive();
    }
    return deltaMicros(offset.ptr());
}

}  // namespace detail
}  // namespace orvelin::python

namespace pybind11::detail {

template <>
struct type_caster<orvelin::TimePoint> {
    PYBIND11_TYPE_CASTER(orvelin::TimePoint, const_name("datetime.datetime"));

    // No implicit conversions: only datetime objects (and subclasses) match.
    bool load(handle src, bool /*convert*/) {
        namespace op = orvelin::python;
        if (!src || src.is_none()) {
            return false;
        }
        if (!PyObject_TypeCheck(src.ptr(), op::datetime_api.capi->DateTimeType)) {
            return false;
        }
        const std::int64_t offset = op::detail::utcOffsetMicros(src.ptr());
        value = orvelin::timePointFromMicros(op::detail::wallClockMicros(src.ptr()) - offset);
        return true;
    }

    // A new datetime in timezone.utc; instants outside years 1..9999 raise the
    // interpreter's ValueError.
    static handle cast(orvelin::TimePoint src, return_value_policy /*policy*/, handle /*parent*/) {
        namespace op = orvelin::python;
        const std::int64_t micros = orvelin::toMicros(src);
        std::int64_t days = micros / op::detail::micros_per_day;
        std::int64_t of_day = micros % op::detail::micros_per_day;
        if (of_day < 0) {
            of_day += op::detail::micros_per_day;
            --days;
        }
        const auto date = op::detail::civilFromDays(days);
        const auto seconds = static_cast<int>(of_day / op::detail::micros_per_second);
        const auto* capi = op::datetime_api.capi;
        PyObject* result = capi->DateTime_FromDateAndTime(
            static_cast<int>(date.year), static_cast<int>(date.month), static_cast<int>(date.day), seconds / 3'600,
            seconds / 60 % 60, seconds % 60, static_cast<int>(of_day % op::detail::micros_per_second),
            capi->TimeZone_UTC, capi->DateTimeType);
        if (result == nullptr) {
            throw error_already_set();
        }
        return result;
    }
};

}  // namespace pybind11::detail
