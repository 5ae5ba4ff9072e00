/*
 * Feeds the reports more distinct hosts than their per-host memory holds and checks the collected
 * lines by count, by kind and at the exact positions of the two closing lines. The sink given to
 * the reports appends to a local vector, so each check reads lines in the order they were made. A
 * last call with another kind of refusal shows that a full memory for one kind leaves the others
 * free.
 */
#include "ServantReports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Each kind of report is made once per host for as many hosts as the memory holds; the first
// host beyond it gets one line that says no more are reported, and nothing after that.
TEST(ServantReports, SayOnceWhenNoFurtherHostsAreReported)
{
    using Refusal = collab::ServantReports::Refusal;
    std::vector<std::string> lines;
    collab::ServantReports reports{[&lines](const std::string& line) { lines.push_back(line); }};
    const std::size_t held = collab::OncePerHost::maxHosts;
    // Spreads the index over the last three octets, so that each index used gives its own address:
    // 4099 becomes 10.0.16.3.
    const auto host = [](std::size_t i)
    { return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); };

    for(std::size_t i = 0; i < held + 5; ++i)
    {
        reports.refusedAnnouncement(Refusal::Proxy, host(i), "refused the announcement of a proxy with x");
        // Host 0 is already remembered from the first pass, so this repeat must add no line, even
        // after the memory is full.
        reports.refusedAnnouncement(Refusal::Proxy, host(0), "refused the announcement of a proxy with x");
        reports.droppedValue(host(i), 7);
    }
    // Refusals and drops each give one line per held host plus one closing line; the four passes
    // after that add nothing.
    ASSERT_EQ(lines.size(), 2 * held + 2);
    std::size_t refusals = 0;
    std::size_t drops = 0;
    for(std::size_t i = 0; i < 2 * held + 2; ++i)
    {
        // The comparison adds 1 when the line starts with this text, so the closing lines, worded
        // differently, are not counted.
        refusals += lines[i].rfind("collab-node: refused the announcement of a proxy with x from 10.", 0) == 0;
        drops += lines[i].rfind("collab-node: dropped a value from 10.", 0) == 0;
    }
    EXPECT_EQ(refusals, held);
    EXPECT_EQ(drops, held);
    const std::string count = std::to_string(held);
    // At index `held` the refusal is made before the drop, so its closing line comes first of the
    // two.
    EXPECT_EQ(lines[2 * held], "collab-node: refused announcements from " + count +
                                   " hosts have been reported; those from further hosts are refused without a "
                                   "report\n");
    EXPECT_EQ(lines[2 * held + 1], "collab-node: dropped values from " + count +
                                       " hosts have been reported; those from further hosts are dropped without a "
                                       "report\n");
    // Other kinds keep their own memory.
    reports.refusedAnnouncement(Refusal::Rules, host(held + 3), "refused the announcement of y");
    ASSERT_EQ(lines.size(), 2 * held + 3);
    EXPECT_EQ(lines.back().rfind("collab-node: refused the announcement of y from 10.0.16.3", 0), 0u) << lines.back();
}

}
