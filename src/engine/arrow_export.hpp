// Hands columns to an Arrow consumer through the C data and stream interfaces, without
// copying them: every exported array holds a share of the columns' owner until released.
//
// Consumers may move any child out of its parent and release the two at different times, so
// each exported node owns what it points to and releases its own children.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvelin/engine/arrow_c_data.hpp"

namespace orvelin::detail {

// The type of one Arrow field.
struct ArrowField {
    std::string format;  // the interface's format string, e.g. "u" for utf8
    std::string name;
    std::int64_t flags = 0;
    std::vector<ArrowField> children;
    std::shared_ptr<const ArrowField> dictionary;  // the value type of a dictionary-encoded field
};

// One array over buffers that someone else owns; no nulls.
struct ArrowColumn {
    std::int64_t length = 0;
    std::vector<const void*> buffers;  // the first, the validity bitmap, is always null
    std::vector<ArrowColumn> children;
    std::shared_ptr<const ArrowColumn> dictionary;  // the values of a dictionary-encoded array
};

// Fills `out` with `field` and its children; out->release frees them.
void exportArrowSchema(const ArrowField& field, ArrowSchema* out);

// Fills `out` with `column`, holding `owner` until it and each of its children are released.
void exportArrowArray(const ArrowColumn& column, const std::shared_ptr<const void>& owner, ArrowArray* out);

// Fills `out` with a stream of `field`'s type that yields `batch` once and then ends,
// holding `owner` until the stream and each array it yielded are released.
void exportArrowStream(ArrowField field, ArrowColumn batch, std::shared_ptr<const void> owner, ArrowArrayStream* out);

}  // namespace orvelin::detail
