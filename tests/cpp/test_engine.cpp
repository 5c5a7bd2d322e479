/*
 * Checks that explaining a target through a mutation that is never stored still finds its causes,
 * while the core keeps one event and no target id, and its clock moves forward without reaching
 * the mutation's recorded time.
 */
#include <gtest/gtest.h>

#include "core_test_access.hpp"
#include "orvelin/engine/temporal_engine.hpp"

namespace orvelin {
namespace {

TEST(Engine, ExplainWithLeavesStoreUntouched) {
    TemporalCore core;
    core.addEvent(makeEvent("cause", 0, 5, 1));
    const TimePoint clock = core.now();
    TemporalEngine engine(core);
    // A recorded time far past the core's clock lets the check below tell the fork's clock from
    // the core's.
    auto mutation = makeEvent("target", 10, 20, 4'000'000'000'000'000LL, {"cause"});
    const auto explanation = engine.explainWith("target", mutation, std::nullopt, false);
    ASSERT_EQ(explanation.causes.size(), 1u);
    EXPECT_EQ(explanation.causes[0].id, "cause");
    EXPECT_FALSE(explanation.completed_before_target);
    EXPECT_EQ(core.getAllEvents().size(), 1u);
    EXPECT_FALSE(core.lookupEventId("target"));
    EXPECT_LT(core.now(), mutation.recorded_at);  // the fork's clock moved, not ours
    EXPECT_GT(core.now(), clock);
}

}  // namespace
}  // namespace orvelin
