// The results that grow with the store, written as JSON text one event or id at a time,
// checking the cancel token between items. Each writes exactly the text of its tool's JSON
// result, read from the same arguments in the same order.
#pragma once

#include "tools/tool_table.hpp"

namespace orvelin::detail {

void writeQueryRange(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeExplain(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeWhatHappenedDuring(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeAncestors(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeDescendants(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeCauses(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeEffects(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeRelated(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeProjections(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeAllEvents(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeWhyNot(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);
void writeExplainWith(const ToolContext& ctx, const ArgumentReader& args, ResultText& out);

}  // namespace orvelin::detail
