// The `versions` keyword of the windows and of find_related, as the store's choice.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "orvelin/core/versions.hpp"
#include "python/utf8_text.hpp"

namespace orvelin::python {

using VersionsText = Text<"versions">;

// "current" or "all"; any other text is a ValueError naming the two.
inline Versions versionsArgument(const VersionsText& name) {
    if (const auto versions = versionsNamed(name.value)) return *versions;
    throw pybind11::value_error("versions must be 'current' or 'all', not " +
                                pybind11::repr(pybind11::str(name.value)).cast<std::string>());
}

}  // namespace orvelin::python
