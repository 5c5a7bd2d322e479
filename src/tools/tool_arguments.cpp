#include "tools/tool_arguments.hpp"

#include "tools/event_reader.hpp"
#include "tools/json_codec.hpp"

namespace orvelin::detail {

namespace {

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
        throw ToolCallError("unknown Allen relation: " + name + " (expected one of: " + allenRelationNameList() + ")");
    }
    return *relation;
}

}  // namespace

LookupArguments readLookup(const ArgumentReader& args) {
    LookupArguments read;
    read.id = args.requiredString("id");
    read.as_of = args.optionalTime("as_of");
    read.branch = args.optionalString("branch");
    return read;
}

WindowArguments readWindow(const ArgumentReader& args) {
    const TimePoint start = args.requiredTime("start");
    const TimePoint end = args.requiredTime("end");
    auto as_of = args.optionalTime("as_of");
    return {TimeWindow(start, end), as_of, args.optionalString("branch")};
}

ExplainArguments readExplain(const ArgumentReader& args) { return readExplainNamed(args, "id"); }

ExplainWithArguments readExplainWith(const ArgumentReader& args, ValidToField valid_to) {
    const ArgumentReader mutation = args.objectReader("mutation", kEventFieldNames, NameKind::EventField);
    ExplainWithArguments read;
    read.mutation = readEvent(mutation, BranchField::DefaultsToMain, valid_to);
    read.explain = readExplainNamed(args, "target_id");
    return read;
}

RelatedArguments readRelated(const ArgumentReader& args) {
    const AllenRelation relation = relationNamed(args.requiredString("relation"));
    return {relation, readLookup(args)};
}

}  // namespace orvelin::detail
