// EventStorage: the stored versions in compact form, with the interning tables their
// numbers refer to: event ids (from 1), branch names ("main" is 0), types and metadata keys.
#pragma once

#include <cstdint>

#include "orvelin/core/detail/name_table.hpp"
#include "orvelin/core/detail/record_columns.hpp"

namespace orvelin::detail {

struct EventStorage {
    EventStorage() { branch_ids.intern("main"); }

    NameTable event_ids{1};
    NameTable branch_ids{0};
    NameTable types{0};
    NameTable keys{0};
    RecordColumns records;
};

}  // namespace orvelin::detail
