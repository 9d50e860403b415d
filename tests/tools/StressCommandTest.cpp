/*
 * Runs the tool's registry stress for a fraction of a second and checks the figures it reports as
 * JSON.
 */
#include "support/RunProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using orl::test::runProcess;

TEST(OrlctlStress, RegistryHoldsUnderLoad) {
    auto result = runProcess(
        ORLCTL_PATH, {"stress", "registry", "--threads", "4", "--keys", "3", "--seconds", "0.3", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto out = nlohmann::json::parse(result.out);
    // Four threads share three keys, so threads outnumber keys while this peak must stay at one.
    EXPECT_EQ(out.at("maxConcurrentPerKey"), 1);
    EXPECT_EQ(out.at("registrySizeAtEnd"), 0);
    EXPECT_GT(out.at("requestsPerSecond").get<double>(), 0);

    EXPECT_EQ(runProcess(ORLCTL_PATH, {"stress", "registry", "--threads", "0"}).exitCode, 2);
}

} // namespace
