/*
 * Reads the argument bundles that several tools share from an ArgumentReader, each field in a
 * fixed order, so a failed read always names the same argument first. Private helpers turn a
 * relation name, a versions name and the mutation arguments into values, refusing unknown or
 * conflicting input with a ToolCallError. The public readers assemble the bundles from them, and
 * the catalogue picks the versions default and the ValidToField handed to the event reader.
 */
#include "tools/tool_arguments.hpp"

#include <utility>

#include "tools/event_reader.hpp"
#include "tools/json_codec.hpp"

namespace orvelin::detail {

namespace {

// id_name lets explain read "id" and explain_with read "target_id" with the same code;
// require_completed_before defaults to true.
ExplainArguments readExplainNamed(const ArgumentReader& args, std::string_view id_name) {
    ExplainArguments read;
    read.id = args.requiredString(id_name);
    read.as_of = args.optionalTime("as_of");
    read.require_completed_before = args.flag("require_completed_before", true);
    read.branch = args.optionalString("branch");
    return read;
}

AllenRelation relationNamed(const std::string& name) {
    const std::optional<AllenRelation> relation = allenRelationNamed(name);
    if (!relation) {
        // The refusal lists the names allenRelationNameList gives.
        throw ToolCallError("unknown Allen relation: " + name + " (expected one of: " + allenRelationNameList() + ")");
    }
    return *relation;
}

// "versions", or the catalogue's default: the specified catalogue keeps answering with every
// version, the extended one answers with the current beliefs.
Versions readVersions(const ArgumentReader& args, ToolCatalogue catalogue) {
    const std::optional<std::string> name = args.optionalString("versions");
    if (!name) return catalogue == ToolCatalogue::Extended ? Versions::Current : Versions::All;
    const std::optional<Versions> versions = versionsNamed(*name);
    if (!versions) throw ToolCallError("versions must be 'current' or 'all', not '" + *name + "'");
    return *versions;
}

std::vector<TemporalEvent> readMutations(const ArgumentReader& args, ToolCatalogue catalogue) {
    // Both given is refused; neither given is refused here only in the extended catalogue, while
    // the specified one falls through to the single "mutation" reader.
    const bool several = args.present("mutations");
    if (several && args.present("mutation")) {
        throw ToolCallError("give either 'mutation' or 'mutations', not both");
    }
    if (!several && !args.present("mutation") && catalogue == ToolCatalogue::Extended) {
        throw ToolCallError("missing required argument 'mutation' (one event) or 'mutations' (a list of events)");
    }
    const ValidToField valid_to = validToFieldOf(catalogue);
    std::vector<TemporalEvent> mutations;
    if (!several) {
        // A single event still becomes a list of one; in both paths each event's branch defaults
        // to main.
        const ArgumentReader mutation = args.objectReader("mutation", kEventFieldNames, NameKind::EventField);
        mutations.push_back(readEvent(mutation, BranchField::DefaultsToMain, valid_to));
        return mutations;
    }
    for (const ArgumentReader& mutation : args.objectReaders("mutations", kEventFieldNames, NameKind::EventField)) {
        mutations.push_back(readEvent(mutation, BranchField::DefaultsToMain, valid_to));
    }
    return mutations;
}

}  // namespace

LookupArguments readLookup(const ArgumentReader& args) {
    LookupArguments read;
    read.id = args.requiredString("id");
    read.as_of = args.optionalTime("as_of");
    read.branch = args.optionalString("branch");
    return read;
}

WindowArguments readWindow(const ArgumentReader& args, ToolCatalogue catalogue) {
    const TimePoint start = args.requiredTime("start");
    const TimePoint end = args.requiredTime("end");
    auto as_of = args.optionalTime("as_of");
    auto branch = args.optionalString("branch");
    // start and end go into locals before the window is built, so a missing start is reported
    // before end.
    return {TimeWindow(start, end), as_of, std::move(branch), readVersions(args, catalogue)};
}

ExplainArguments readExplain(const ArgumentReader& args) { return readExplainNamed(args, "id"); }

ExplainWithArguments readExplainWith(const ArgumentReader& args, ToolCatalogue catalogue) {
    ExplainWithArguments read;
    // Mutations are read before the target and its options.
    read.mutations = readMutations(args, catalogue);
    read.explain = readExplainNamed(args, "target_id");
    return read;
}

RelatedArguments readRelated(const ArgumentReader& args, ToolCatalogue catalogue) {
    // The relation is read and checked before id, so an unknown relation is refused even when id
    // is missing.
    const AllenRelation relation = relationNamed(args.requiredString("relation"));
    LookupArguments lookup = readLookup(args);
    return {relation, std::move(lookup), readVersions(args, catalogue)};
}

}  // namespace orvelin::detail
