/*
 * Gives each Versions value its text name ("current" or "all"), and reads a name back, returning
 * nullopt when it is unknown.
 */
#include "orvelin/core/versions.hpp"

namespace orvelin {

std::string_view versionsName(Versions versions) noexcept { return versions == Versions::Current ? "current" : "all"; }

std::optional<Versions> versionsNamed(std::string_view name) noexcept {
    for (const Versions versions : {Versions::All, Versions::Current}) {
        if (versionsName(versions) == name) return versions;
    }
    return std::nullopt;
}

}  // namespace orvelin
