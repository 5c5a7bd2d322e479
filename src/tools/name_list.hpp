// Lists of names as the tool messages show them.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvelin::detail {

// The names in alphabetical (byte) order separated by ", "; "none" for no name.
inline std::string nameList(std::span<const std::string_view> names) {
    if (names.empty()) {
        return "none";
    }
    std::vector<std::string_view> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const std::string_view name : sorted) {
        if (!text.empty()) {
            text += ", ";
        }
        text += name;
    }
    return text;
}

}  // namespace orvelin::detail
