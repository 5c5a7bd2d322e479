#include "engine/arrow_export.hpp"

#include <cerrno>
#include <exception>
#include <new>
#include <utility>

namespace orvelin::detail {
namespace {

// What an exported schema node owns: its texts, its children and its dictionary.
struct SchemaNode {
    std::string format;
    std::string name;
    std::vector<ArrowSchema> children;  // sized once: the pointers below point into it
    std::vector<ArrowSchema*> child_pointers;
    std::unique_ptr<ArrowSchema> dictionary;
};

// What an exported array node owns: a share of the buffers' owner, its children, its dictionary.
struct ArrayNode {
    std::shared_ptr<const void> owner;
    std::vector<const void*> buffers;
    std::vector<ArrowArray> children;  // sized once: the pointers below point into it
    std::vector<ArrowArray*> child_pointers;
    std::unique_ptr<ArrowArray> dictionary;
};

// A child moved out by the consumer is marked released here and is no longer ours.
template <typename Struct>
void releaseIfOwned(Struct* exported) {
    if (exported != nullptr && exported->release != nullptr) exported->release(exported);
}

void releaseSchema(ArrowSchema* schema) {
    const std::unique_ptr<SchemaNode> node(static_cast<SchemaNode*>(schema->private_data));
    for (ArrowSchema* child : node->child_pointers) releaseIfOwned(child);
    releaseIfOwned(node->dictionary.get());
    schema->release = nullptr;
}

void releaseArray(ArrowArray* array) {
    const std::unique_ptr<ArrayNode> node(static_cast<ArrayNode*>(array->private_data));
    for (ArrowArray* child : node->child_pointers) releaseIfOwned(child);
    releaseIfOwned(node->dictionary.get());
    array->release = nullptr;
}

// The state of a stream: the one batch, until it is handed out, and the last error.
struct StreamState {
    ArrowField field;
    ArrowColumn batch;
    std::shared_ptr<const void> owner;  // null once the batch is handed out
    std::string last_error;
};

StreamState& stateOf(ArrowArrayStream* stream) { return *static_cast<StreamState*>(stream->private_data); }

// Runs export_into(); a failure (only an allocation can fail) becomes the stream's error code.
template <typename Export>
int reported(StreamState& state, Export&& export_into) noexcept {
    try {
        std::forward<Export>(export_into)();
        return 0;
    } catch (const std::bad_alloc&) {
        state.last_error = "out of memory";
        return ENOMEM;
    } catch (const std::exception& err) {
        state.last_error = err.what();
        return EIO;
    }
}

int streamSchema(ArrowArrayStream* stream, ArrowSchema* out) {
    StreamState& state = stateOf(stream);
    return reported(state, [&] { exportArrowSchema(state.field, out); });
}

// The batch the first time, then the end of the stream: a released array.
int streamNext(ArrowArrayStream* stream, ArrowArray* out) {
    StreamState& state = stateOf(stream);
    if (!state.owner) {
        *out = ArrowArray{};
        return 0;
    }
    return reported(state, [&] {
        exportArrowArray(state.batch, state.owner, out);
        state.owner.reset();
        state.batch = ArrowColumn{};
    });
}

const char* streamError(ArrowArrayStream* stream) {
    const StreamState& state = stateOf(stream);
    return state.last_error.empty() ? nullptr : state.last_error.c_str();
}

void releaseStream(ArrowArrayStream* stream) {
    const std::unique_ptr<StreamState> state(static_cast<StreamState*>(stream->private_data));
    stream->release = nullptr;
}

}  // namespace

void exportArrowSchema(const ArrowField& field, ArrowSchema* out) {
    auto node = std::make_unique<SchemaNode>();
    node->format = field.format;
    node->name = field.name;
    node->children.resize(field.children.size(), ArrowSchema{});
    for (std::size_t i = 0; i < field.children.size(); ++i) {
        exportArrowSchema(field.children[i], &node->children[i]);
        node->child_pointers.push_back(&node->children[i]);
    }
    if (field.dictionary) {
        node->dictionary = std::make_unique<ArrowSchema>();
        exportArrowSchema(*field.dictionary, node->dictionary.get());
    }
    *out = ArrowSchema{
        .format = node->format.c_str(),
        .name = node->name.c_str(),
        .metadata = nullptr,
        .flags = field.flags,
        .n_children = static_cast<std::int64_t>(node->child_pointers.size()),
        .children = node->child_pointers.data(),
        .dictionary = node->dictionary.get(),
        .release = &releaseSchema,
        .private_data = node.get(),
    };
    static_cast<void>(node.release());  // out->release takes it back
}

void exportArrowArray(const ArrowColumn& column, const std::shared_ptr<const void>& owner, ArrowArray* out) {
    auto node = std::make_unique<ArrayNode>();
    node->owner = owner;
    node->buffers = column.buffers;
    node->children.resize(column.children.size(), ArrowArray{});
    for (std::size_t i = 0; i < column.children.size(); ++i) {
        exportArrowArray(column.children[i], owner, &node->children[i]);
        node->child_pointers.push_back(&node->children[i]);
    }
    if (column.dictionary) {
        node->dictionary = std::make_unique<ArrowArray>();
        exportArrowArray(*column.dictionary, owner, node->dictionary.get());
    }
    *out = ArrowArray{
        .length = column.length,
        .null_count = 0,
        .offset = 0,
        .n_buffers = static_cast<std::int64_t>(node->buffers.size()),
        .n_children = static_cast<std::int64_t>(node->child_pointers.size()),
        .buffers = node->buffers.data(),
        .children = node->child_pointers.data(),
        .dictionary = node->dictionary.get(),
        .release = &releaseArray,
        .private_data = node.get(),
    };
    static_cast<void>(node.release());  // out->release takes it back
}

void exportArrowStream(ArrowField field, ArrowColumn batch, std::shared_ptr<const void> owner, ArrowArrayStream* out) {
    auto state = std::make_unique<StreamState>(
        StreamState{.field = std::move(field), .batch = std::move(batch), .owner = std::move(owner), .last_error = {}});
    *out = ArrowArrayStream{
        .get_schema = &streamSchema,
        .get_next = &streamNext,
        .get_last_error = &streamError,
        .release = &releaseStream,
        .private_data = state.get(),
    };
    static_cast<void>(state.release());  // out->release takes it back
}

}  // namespace orvelin::detail
