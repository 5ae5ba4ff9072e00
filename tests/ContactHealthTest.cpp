#include "ContactHealth.h"

#include <gtest/gtest.h>

using collab::ContactHealth;
using namespace std::chrono_literals;

namespace
{

TEST(ContactHealth, BackOffDoublesUpToItsCapWhileFailing)
{
    ContactHealth health("c");
    const auto t0 = ContactHealth::Clock::now();
    EXPECT_TRUE(health.shouldCall(t0));

    EXPECT_EQ(health.recordFailure(t0), ContactHealth::Change::StartedFailing);
    EXPECT_FALSE(health.shouldCall(t0 + 999ms));
    EXPECT_TRUE(health.shouldCall(t0 + 1000ms));

    const auto t1 = t0 + 1000ms;
    EXPECT_EQ(health.recordFailure(t1), ContactHealth::Change::None);
    EXPECT_FALSE(health.shouldCall(t1 + 1999ms));
    EXPECT_TRUE(health.shouldCall(t1 + 2000ms));

    auto t = t1 + 2000ms;
    for(int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(health.recordFailure(t), ContactHealth::Change::None);
        EXPECT_FALSE(health.shouldCall(t + 3999ms));
        EXPECT_TRUE(health.shouldCall(t + 4000ms)) << "back-off exceeds its cap after " << i << " more failures";
        t += 4000ms;
    }
}

TEST(ContactHealth, ReportsOnlyTheChanges)
{
    ContactHealth health("c");
    const auto t0 = ContactHealth::Clock::now();
    EXPECT_EQ(health.recordSuccess(), ContactHealth::Change::None);
    EXPECT_EQ(health.recordFailure(t0), ContactHealth::Change::StartedFailing);
    EXPECT_EQ(health.recordFailure(t0), ContactHealth::Change::None);
    EXPECT_EQ(health.recordSuccess(), ContactHealth::Change::Recovered);
    EXPECT_EQ(health.recordSuccess(), ContactHealth::Change::None);
    EXPECT_TRUE(health.shouldCall(t0));

    // After a recovery the back-off starts again from its first step.
    EXPECT_EQ(health.recordFailure(t0), ContactHealth::Change::StartedFailing);
    EXPECT_TRUE(health.shouldCall(t0 + 1000ms));
}

}
