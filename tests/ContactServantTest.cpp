#include "ContactI.h"
#include "ContactList.h"
#include "GroupPolicy.h"
#include "IceFixture.h"
#include "ServantReports.h"
#include "StandardStreams.h"
#include "StderrReports.h"

#include <sstream>
#include <thread>

using mirvek::net::ContactPrx;

namespace
{

class ContactServant : public IceFixture
{
protected:
    void SetUp() override
    {
        IceFixture::SetUp();
        contact = serve(std::make_shared<collab::ContactI>(contacts, policy, reports, streams), "contact");
    }

    // Calls through real Ice and returns what the servant printed.
    template <typename Call> std::string printed(Call call)
    {
        testing::internal::CaptureStdout();
        call();
        return testing::internal::GetCapturedStdout();
    }

    std::vector<Ice::Byte> encode(double value, int tag, int sender)
    {
        Ice::OutputStream out(client, Ice::Encoding_1_0);
        out.startEncapsulation();
        out.write(value);
        out.write(tag);
        out.write(sender);
        out.endEncapsulation();
        std::vector<Ice::Byte> bytes;
        out.finished(bytes);
        return bytes;
    }

    // What the servant works with: an open group's policy and a list of its own.
    collab::StandardStreams streams;
    collab::ContactList contacts{reportsToStderr()};
    collab::GroupPolicy policy;
    collab::ServantReports reports{[](const std::string&) {}};
    std::shared_ptr<ContactPrx> contact;
};

TEST_F(ContactServant, PrintsEachReceivedValueAsOneLine)
{
    struct Case
    {
        std::function<void(ContactPrx&)> call;
        std::string line;
    };
    const std::vector<Case> cases{
        {[](ContactPrx& c) { c.receiveDouble(1.0, 1, 2); }, "Received double 1 from 2\n"},
        {[](ContactPrx& c) { c.receiveDouble(2.5, 7, 3); }, "Received double 2.5 from 3\n"},
        {[](ContactPrx& c) { c.receiveDouble(1234567.0, 1, 1); }, "Received double 1.23457e+06 from 1\n"},
        {[](ContactPrx& c) { c.receiveDouble(0.0001, 1, 1); }, "Received double 0.0001 from 1\n"},
        {[](ContactPrx& c) { c.receiveDouble(0.00001, 1, 1); }, "Received double 1e-05 from 1\n"},
        {[](ContactPrx& c) { c.receiveDouble(-0.5, 1, -1); }, "Received double -0.5 from -1\n"},
        {[](ContactPrx& c) { c.receiveInt(-4, 0, 12); }, "Received int -4 from 12\n"},
        {[](ContactPrx& c) { c.receiveInt(INT32_MIN, 9, INT32_MAX); }, "Received int -2147483648 from 2147483647\n"},
        {[](ContactPrx& c) { c.receiveString("", 1, 5); }, "Received string  from 5\n"},
        {[](ContactPrx& c) { c.receiveString("h\xc3\xa9llo w", 1, 5); }, "Received string h\xc3\xa9llo w from 5\n"},
        {[](ContactPrx& c) { c.receiveMatrix({}, 1, 5); }, ""},
        {[](ContactPrx& c) { c.receiveMatrix(mirvek::net::Matrix(100000, 1.5), 1, 5); }, ""},
    };
    for(const auto& c : cases)
    {
        EXPECT_EQ(printed([&] { c.call(*contact); }), c.line);
    }
}

TEST_F(ContactServant, LinesFromConcurrentCallersStayWhole)
{
    const int threads = 8;
    const int perThread = 200;
    const std::string output = printed(
        [&]
        {
            std::vector<std::thread> callers;
            for(int t = 0; t < threads; ++t)
            {
                callers.emplace_back(
                    [&, t]
                    {
                        for(int i = 0; i < perThread; ++i)
                        {
                            contact->receiveString(std::string(64, static_cast<char>('a' + t)), 1, t);
                        }
                    });
            }
            for(auto& c : callers)
            {
                c.join();
            }
        });
    std::istringstream lines(output);
    std::string line;
    int count = 0;
    while(std::getline(lines, line))
    {
        ++count;
        ASSERT_EQ(line.size(), std::string("Received string ").size() + 64 + std::string(" from 0").size()) << line;
        const char letter = line[16];
        EXPECT_EQ(line, "Received string " + std::string(64, letter) + " from " + std::to_string(letter - 'a'));
    }
    EXPECT_EQ(count, threads * perThread);
}

TEST_F(ContactServant, AnnounceAppendsEveryNonNullProxy)
{
    const auto before = contacts.size();
    auto other = Ice::uncheckedCast<ContactPrx>(client->stringToProxy("other:tcp -h 127.0.0.1 -p 9"));

    contact->announce(other);
    contact->announce(other);
    contact->announce(nullptr);

    const auto entries = contacts.snapshot();
    ASSERT_EQ(entries.size(), before + 2);
    for(std::size_t i = before; i < entries.size(); ++i)
    {
        ASSERT_TRUE(entries[i].proxy);
        EXPECT_EQ(entries[i].proxy->ice_getIdentity(), other->ice_getIdentity());
        EXPECT_EQ(entries[i].proxy->ice_getEndpoints().size(), 1u);
    }
    // Both entries designate one proxy, so they share one stream.
    EXPECT_EQ(entries[before].stream, entries[before + 1].stream);
}

TEST_F(ContactServant, AnswersTypeQueriesForItsTwoIdsOnly)
{
    struct Case
    {
        std::string id;
        bool isA;
    };
    const std::vector<Case> cases{{"::Ice::Object", true},
                                  {"::mirvek::net::Contact", true},
                                  {"mirvek::net::Contact", false},
                                  {"::mirvek::net::contact", false},
                                  {"::Mirvek::net::Contact", false},
                                  {"::mirvek::net::Contact ", false},
                                  {"", false}};
    for(const auto& c : cases)
    {
        EXPECT_EQ(contact->ice_isA(c.id), c.isA) << '"' << c.id << '"';
    }
    EXPECT_EQ(contact->ice_ids(), (std::vector<std::string>{"::Ice::Object", "::mirvek::net::Contact"}));
    EXPECT_EQ(contact->ice_id(), "::mirvek::net::Contact");
    EXPECT_EQ(ContactPrx::ice_staticId(), "::mirvek::net::Contact");
    EXPECT_NO_THROW(contact->ice_ping());
}

TEST_F(ContactServant, RefusesUnknownOperationsWithoutCallingTheServant)
{
    for(const std::string name : {"receivedouble", "ReceiveDouble", "receiveDoubl", "receiveDoubleX", "", "ice_Ping"})
    {
        std::vector<Ice::Byte> out;
        std::string output = printed(
            [&]
            {
                EXPECT_THROW(contact->ice_invoke(name, Ice::OperationMode::Normal, encode(1.0, 1, 2), out),
                             Ice::OperationNotExistException)
                    << '"' << name << '"';
            });
        EXPECT_EQ(output, "");
    }
}

TEST_F(ContactServant, RefusesAnIdempotentReceiveDoubleWithoutCallingTheServant)
{
    std::vector<Ice::Byte> out;
    const std::string output = printed(
        [&]
        {
            EXPECT_THROW(contact->ice_invoke("receiveDouble", Ice::OperationMode::Idempotent, encode(1.0, 1, 2), out),
                         Ice::UnknownLocalException);
        });
    EXPECT_EQ(output, "");

    // The same request in normal mode is accepted.
    const std::string accepted = printed(
        [&] { EXPECT_TRUE(contact->ice_invoke("receiveDouble", Ice::OperationMode::Normal, encode(1.0, 1, 2), out)); });
    EXPECT_EQ(accepted, "Received double 1 from 2\n");
}

TEST_F(ContactServant, AnotherIdentityIsNotThere)
{
    auto missing = Ice::uncheckedCast<ContactPrx>(contact->ice_identity(Ice::stringToIdentity("nobody")));
    EXPECT_THROW(missing->receiveInt(1, 1, 1), Ice::ObjectNotExistException);
}

}
