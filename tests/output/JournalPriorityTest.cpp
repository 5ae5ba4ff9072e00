// The priorities that standard error's lines carry in the journal, by kind of line.

#include "JournalPriority.h"

#include <gtest/gtest.h>

namespace
{

using collab::JournalPriority;

TEST(JournalPriority, EachKindOfLineHasItsPriority)
{
    const struct
    {
        const char* line;
        JournalPriority priority;
    } cases[] = {
        {"collab-node: Ice error: dispatch exception: x\n", JournalPriority::Error},
        {"collab-node: Ice warning: dispatch exception: x\n", JournalPriority::Warning},
        {"collab-node: contact contact:tcp -h 127.0.0.1 -p 4062 answers again (3 values passed over)\n",
         JournalPriority::Info},
        // "answers again" said of anything else is no good news.
        {"collab-node: peer 2 answers again and again\n", JournalPriority::Warning},
        {"collab-node: node 1 listens on 127.0.0.1 port 4062\n", JournalPriority::Info},
        {"collab-node: node 1 would listen on 127.0.0.1 port 4062\n", JournalPriority::Info},
        {"collab-node: contact contact:tcp -h 127.0.0.1 -p 4062 is not answering; it stays in the list\n",
         JournalPriority::Warning},
        {"collab-node: warning: the host line of local.cfg gives no port\n", JournalPriority::Warning},
        {"collab-node: refused the announcement of a caller that is no host of local.cfg from 127.0.0.5\n",
         JournalPriority::Warning},
        {"-- 12/26/26 12:00:00.000 Network: accepted tcp connection\n   local address = 127.0.0.1:4062\n",
         JournalPriority::Debug},
        {"printed by Ice.PrintAdapterReady\n", JournalPriority::Info},
    };
    for(const auto& c : cases)
    {
        EXPECT_EQ(collab::priorityOf(c.line), c.priority) << c.line;
    }
}

TEST(JournalPriority, EveryLineOfATextCarriesThePriority)
{
    EXPECT_EQ(collab::withPriority("-- a: b\n   c\n", JournalPriority::Debug), "<7>-- a: b\n<7>   c\n");
    EXPECT_EQ(collab::withPriority("collab-node: x\n", JournalPriority::Error), "<3>collab-node: x\n");
}

}
