/*
 * Feeds a BurstSchedule a series of clock readings and compares its whole run of answers with the
 * expected one. Each case starts a fresh schedule at 1000, and the order of its readings matters,
 * because an answer depends on those before it. The case texts also become the test names, so they
 * must stay distinct after the conversion.
 */
#include "BurstSchedule.h"

#include <gtest/gtest.h>

#include <vector>

using collab::BurstSchedule;

namespace
{

struct ClockCase
{
    const char* name;
    std::vector<std::time_t> readings; // after the start reading of 1000
    std::vector<bool> bursts;
};

class Schedule : public testing::TestWithParam<ClockCase>
{
};

TEST_P(Schedule, BurstsOnlyWhenMoreThanASecondPassed)
{
    const auto& c = GetParam();
    BurstSchedule schedule(1000);
    std::vector<bool> bursts;
    for(auto now : c.readings)
    {
        bursts.push_back(schedule.due(now));
    }
    EXPECT_EQ(bursts, c.bursts) << c.name;
}

const std::time_t hours = 5 * 3600;

// After a set back to 990, 992 is expected to burst because it is two seconds past 990, although
// it is still below the start of 1000.
INSTANTIATE_TEST_SUITE_P(
    Readings, Schedule,
    testing::Values(ClockCase{"same second", {1000, 1000}, {false, false}},
                    ClockCase{"one second apart", {1001}, {false}}, ClockCase{"two seconds apart", {1002}, {true}},
                    ClockCase{
                        "steady clock", {1001, 1002, 1003, 1004, 1005, 1006}, {false, true, false, true, false, true}},
                    ClockCase{"mark is the reading before the burst", {1002, 1003, 1004}, {true, false, true}},
                    ClockCase{"set back", {990, 991, 992, 993, 994}, {false, false, true, false, true}},
                    ClockCase{"set back by an hour",
                              {1000 - 3600, 1001 - 3600, 1002 - 3600, 1000, 1002},
                              {false, false, true, true, true}},
                    ClockCase{"jump forward by hours",
                              {1000 + hours, 1000 + hours, 1001 + hours, 1002 + hours},
                              {true, false, false, true}},
                    ClockCase{"slow burst is followed at once", {1002, 1005, 1006}, {true, true, false}}),
    [](const testing::TestParamInfo<ClockCase>& info)
    {
        std::string name = info.param.name;
        for(auto& ch : name)
        {
            // Test names may hold only letters, digits and underscores. The cast matters because
            // isalnum is undefined for a negative char.
            if(!isalnum(static_cast<unsigned char>(ch)))
            {
                ch = '_';
            }
        }
        return name;
    });

}
