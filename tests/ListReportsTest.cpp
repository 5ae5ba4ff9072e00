// A contact list reports its contacts' trouble through the sink it was made with, and only there.

#include "Broadcast.h"
#include "IceFixture.h"

#include <mutex>

using mirvek::net::ContactPrx;
using namespace std::chrono_literals;

namespace
{

class ListReports : public IceFixture
{
};

TEST_F(ListReports, TroubleGoesToTheListsOwnSinkAndNotToStandardError)
{
    // Declared before the list because its sink refers to both: they must outlive it. The mutex is
    // there since a failed asynchronous call is reported from an Ice thread.
    std::mutex mutex;
    std::vector<std::string> lines;
    collab::ContactList contacts(
        [&](const std::string& line)
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        });
    // Nothing listens on the discard port of loopback: the connection is refused.
    contacts.append(Ice::uncheckedCast<ContactPrx>(client->stringToProxy("dead:tcp -h 127.0.0.1 -p 9")));
    // Fails in the same way as the first list, but its sink discards the line, so a report that
    // strayed to `lines` or standard error would show.
    collab::ContactList quiet([](const std::string&) {});
    quiet.append(Ice::uncheckedCast<ContactPrx>(client->stringToProxy("other:tcp -h 127.0.0.1 -p 9")));

    const auto send = [](const collab::ContactList& list)
    {
        collab::broadcast(list, [](const mirvek::net::ContactPrxPtr& c, const collab::CallSucceeded& ok,
                                   const collab::CallFailed& failed, const collab::CallSent& sent)
                          { c->receiveIntAsync(1, 1, 1, ok, failed, sent); });
    };
    // Capture starts before the first call and ends after both waits, since a report can come at
    // any time until the calls have finished.
    testing::internal::CaptureStderr();
    send(contacts);
    send(quiet);
    ASSERT_TRUE(contacts.waitForCalls(8s));
    ASSERT_TRUE(quiet.waitForCalls(8s));
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(errors.find("is not answering"), std::string::npos) << errors;
    std::lock_guard<std::mutex> lock(mutex);
    // One failed call, one line. The assertion also guards the `lines[0]` reads below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("contact dead"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("is not answering (ConnectionRefusedException)"), std::string::npos) << lines[0];
}

}
