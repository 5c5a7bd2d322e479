// The orvelin extension module: its docstring, classes and version.
//
// Calls on one store are serialised by a mutex of the store's own (python/guarded_store.hpp),
// so that long ones can release the interpreter lock and let other Python threads run.
#include <pybind11/pybind11.h>

#include "python/bindings.hpp"
#include "python/pickle_protocol.hpp"
#include "python/time_point_caster.hpp"

namespace py = pybind11;

PYBIND11_MODULE(orvelin, m, py::multiple_interpreters::not_supported()) {
    orvelin::python::importDatetimeApi();

    m.doc() =
        "ORVELIN-Skeldrin: unified temporal reasoning engine.\n"
        "Bitemporal events, causal DAG, Allen interval algebra, branching\n"
        "projections, lifecycle ops, LLM tool-call adapter, and binary\n"
        "persistence \u2014 all in one substrate.";

    orvelin::python::registerEvents(m);
    orvelin::python::registerResults(m);
    orvelin::python::registerCore(m);
    orvelin::python::registerJournal(m);
    orvelin::python::registerErasure(m);
    orvelin::python::registerSearch(m);
    orvelin::python::registerEngine(m);
    orvelin::python::registerTools(m);
    orvelin::python::registerPersistence(m);
    orvelin::python::registerEventTable(m);
    orvelin::python::reduceAtLeastAsProtocolTwo(m);

    m.attr("__version__") = ORVELIN_VERSION;
}
