// The objects Python builds over a store, each knowing the store whose mutex its calls take.
// Python keeps the stores (and the adapter's engine) alive for as long as these live.
#pragma once

#include "orvelin/engine/temporal_engine.hpp"
#include "orvelin/persistence/temporal_persistence.hpp"
#include "orvelin/tools/llm_tool_adapter.hpp"
#include "python/guarded_store.hpp"

namespace orvelin::python {

struct GuardedEngine {
    explicit GuardedEngine(GuardedStore& over) : store(over), engine(over.core) {}

    GuardedStore& store;
    TemporalEngine engine;
};

struct GuardedAdapter {
    GuardedAdapter(GuardedStore& over, GuardedEngine& with, ToolCatalogue catalogue)
        : store(over), engine_store(with.store), adapter(over.core, with.engine, catalogue) {}

    GuardedStore& store;         // read and changed by the store's own tools
    GuardedStore& engine_store;  // read by the engine's tools; may be another store
    LLMToolAdapter adapter;
};

struct GuardedPersistence {
    explicit GuardedPersistence(GuardedStore& over) : store(over), persistence(over.core) {}

    GuardedStore& store;
    TemporalPersistence persistence;
};

}  // namespace orvelin::python
