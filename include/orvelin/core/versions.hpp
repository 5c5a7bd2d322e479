// Which versions of each id a window or a relation search answers with.
#pragma once

#include <optional>
#include <string_view>

namespace orvelin {

enum class Versions {
    All,      // every visible version that qualifies: corrected beliefs beside their corrections
    Current,  // per id only the version get() returns under the same as_of and branch, if it qualifies
};

// The name callers write: "all" or "current".
std::string_view versionsName(Versions versions) noexcept;
// The choice named `name`, or nothing for any other text.
std::optional<Versions> versionsNamed(std::string_view name) noexcept;

}  // namespace orvelin
