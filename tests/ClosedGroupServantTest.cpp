// The servant under a closed group's rules: each servant decides with the policy it was given.

#include "ContactI.h"
#include "ContactList.h"
#include "GroupPolicy.h"
#include "IceFixture.h"
#include "ServantReports.h"
#include "StandardStreams.h"
#include "StderrReports.h"

#include <mutex>

using mirvek::net::ContactPrx;

namespace
{

// What one servant works with, and the reports it made.
struct ServantParts
{
    // The policy is configured in the body, once all members exist, and before a servant is built
    // on these parts.
    explicit ServantParts(const collab::GroupSettings& settings, const std::vector<collab::PeerEntry>& peers)
    {
        policy.configure(settings, peers);
    }

    // Returns a copy made under the lock, so the test can inspect the lines while a call being
    // handled may still add one.
    std::vector<std::string> reported() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }

    collab::StandardStreams streams;
    collab::ContactList contacts{reportsToStderr()};
    collab::GroupPolicy policy;
    // Mutable so that the const reader above can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    // Declared last because its callback uses the mutex and the lines through this: they are built
    // before it and destroyed after it. The captured pointer also ties the object to its place,
    // and the mutex member already rules out copying.
    collab::ServantReports reports{[this](const std::string& line)
                                   {
                                       std::lock_guard<std::mutex> lock(mutex);
                                       lines.push_back(line);
                                   }};
};

// Both bounds have defaults, so a test that is not about the bounds gets a closed group with the
// usual ones.
collab::GroupSettings closedSettings(std::size_t maxEntries = collab::GroupSettings::defaultMaxEntries,
                                     std::size_t maxEntriesPerHost = collab::GroupSettings::defaultMaxEntriesPerHost)
{
    collab::GroupSettings settings;
    settings.closedGroup = true;
    settings.maxEntries = maxEntries;
    settings.maxEntriesPerHost = maxEntriesPerHost;
    return settings;
}

// The test's calls come from 127.0.0.1: id 1 is a member there, id 2 lives elsewhere.
const std::vector<collab::PeerEntry> members = {{1, 4061, "127.0.0.1"}, {2, 4062, "127.0.0.2"}};

class ClosedGroupServant : public IceFixture
{
protected:
    // The servant is built from the caller's parts, so the test can read the policy's counters,
    // the contacts and the reports after the calls. Keep the parts alive for as long as calls can
    // reach the servant.
    std::shared_ptr<ContactPrx> served(ServantParts& parts, const std::string& name)
    {
        return serve(std::make_shared<collab::ContactI>(parts.contacts, parts.policy, parts.reports, parts.streams),
                     name);
    }

    // Captures the standard output of this process, which works because the servant runs in it
    // too. The call must not throw: the capture would then stay open, and GoogleTest allows only
    // one at a time.
    template <typename Call> std::string printed(Call call)
    {
        testing::internal::CaptureStdout();
        call();
        return testing::internal::GetCapturedStdout();
    }

    // An unchecked cast contacts nobody, so nothing has to listen on port 4061; the proxy only has
    // to name the caller's host.
    std::shared_ptr<ContactPrx> member(const std::string& identity)
    {
        return Ice::uncheckedCast<ContactPrx>(client->stringToProxy(identity + ":tcp -h 127.0.0.1 -p 4061"));
    }
};

TEST_F(ClosedGroupServant, PrintsMembersValuesAndDropsOthersWithOneReportPerHost)
{
    ServantParts parts(closedSettings(), members);
    auto contact = served(parts, "closed");
    struct Case
    {
        std::function<void(ContactPrx&)> call;
        std::string line; // empty when dropped
    };
    const std::vector<Case> cases{
        {[](ContactPrx& c) { c.receiveInt(7, 1, 1); }, "Received int 7 from 1\n"},
        {[](ContactPrx& c) { c.receiveInt(7, 1, 2); }, ""},
        {[](ContactPrx& c) { c.receiveDouble(2.5, 1, 1); }, "Received double 2.5 from 1\n"},
        {[](ContactPrx& c) { c.receiveDouble(2.5, 1, 3); }, ""},
        {[](ContactPrx& c) { c.receiveString("a\nReceived int 1 from 2", 1, 1); },
         "Received string a\\x0aReceived int 1 from 2 from 1\n"},
        {[](ContactPrx& c) { c.receiveString("x", 1, 2); }, ""},
    };
    for(const auto& c : cases)
    {
        EXPECT_EQ(printed([&] { c.call(*contact); }), c.line);
    }
    // The six calls alternate between id 1 and a foreign id, which gives three of each.
    EXPECT_EQ(parts.policy.printedValues(), 3u);
    EXPECT_EQ(parts.policy.droppedValues(), 3u);
    // Three drops from one host: one report, naming the first.
    const auto lines = parts.reported();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "collab-node: dropped a value from 127.0.0.1 that claims sender 2, which local.cfg does not "
                        "give to that host or its certificate; later ones from that host are dropped without a "
                        "report\n");
}

TEST_F(ClosedGroupServant, TwoServantsDecideByTheirOwnPolicies)
{
    // The same calls reach a servant whose group gives id 2 to another host than the caller's,
    // one whose group gives it to the caller's host and an open one.
    ServantParts elsewhere(closedSettings(), {{2, 4062, "127.0.0.2"}});
    // Same id and port as in the group above; only the host differs, so a different outcome can
    // come only from the policy each servant holds.
    ServantParts here(closedSettings(), {{2, 4062, "127.0.0.1"}});
    // Default settings leave the group open, so id 2 is printed here although the member list
    // places it on another host.
    ServantParts open(collab::GroupSettings{}, members);
    auto dropping = served(elsewhere, "dropping");
    auto printing = served(here, "printing");
    auto openOne = served(open, "open");

    EXPECT_EQ(printed([&] { dropping->receiveInt(5, 1, 2); }), "");
    EXPECT_EQ(printed([&] { printing->receiveInt(5, 1, 2); }), "Received int 5 from 2\n");
    EXPECT_EQ(printed([&] { openOne->receiveInt(5, 1, 2); }), "Received int 5 from 2\n");
    // This group has no entry for id 1, so the host that may speak as id 2 still cannot speak as
    // id 1.
    EXPECT_EQ(printed([&] { printing->receiveInt(5, 1, 1); }), "");

    EXPECT_EQ(elsewhere.policy.droppedValues(), 1u);
    EXPECT_EQ(elsewhere.policy.printedValues(), 0u);
    EXPECT_EQ(here.policy.droppedValues(), 1u);
    EXPECT_EQ(here.policy.printedValues(), 1u);
    EXPECT_EQ(open.policy.droppedValues(), 0u);
    EXPECT_EQ(open.policy.printedValues(), 1u);
    // Each servant reports with its own memory: both closed ones report their first drop.
    EXPECT_EQ(elsewhere.reported().size(), 1u);
    EXPECT_EQ(here.reported().size(), 1u);
    EXPECT_TRUE(open.reported().empty());

    // An announcement from the caller's host is a member's only where the group has that host.
    EXPECT_THROW(dropping->announce(member("a")), Ice::UnknownException);
    EXPECT_NO_THROW(printing->announce(member("a")));
    // A refused announcement must leave no entry behind.
    EXPECT_EQ(elsewhere.contacts.size(), 0u);
    EXPECT_EQ(here.contacts.size(), 1u);
}

// Each case fills the list up to its limit, then announces three more proxies. All three must be
// refused with the same reason, while only the first produces a report.
TEST_F(ClosedGroupServant, RefusesAnnouncementsWithOneReportPerKind)
{
    struct Case
    {
        const char* what;
        std::size_t maxEntries;
        std::size_t maxEntriesPerHost;
        std::string proxyHost; // where the announced proxy's endpoint points
        std::size_t admitted;  // announcements listed before the refusals start
        std::string report;
        std::string reason;
    };
    // Each case sets the bound it does not test to 100, so only one rule can refuse. In the first
    // case the proxy's host is itself a member's, yet it is refused because the call comes from
    // 127.0.0.1.
    const std::vector<Case> cases{
        {"another host", 100, 100, "127.0.0.2", 0,
         "collab-node: refused the announcement of a proxy that names another host than the caller from 127.0.0.1; "
         "later ones from that host are refused without a report\n",
         "announced proxy refused: a proxy that names another host than the caller"},
        {"host bound", 100, 2, "127.0.0.1", 2,
         "collab-node: refused an announcement beyond the 2 entries one host may add (Collab.MaxEntriesPerHost) from "
         "127.0.0.1; later ones from that host are refused without a report\n",
         "announced proxy refused: this host has added 2 entries, the most one host may add"},
        {"total bound", 3, 100, "127.0.0.1", 3,
         "collab-node: refused an announcement beyond the 3 entries all hosts together may add (Collab.MaxEntries) "
         "from 127.0.0.1; later ones are refused without a report\n",
         "announced proxy refused: announcements have added 3 entries, the most this node holds"},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Fresh parts for each case, so entries and remembered reports do not carry over from the
        // previous one.
        ServantParts parts(closedSettings(c.maxEntries, c.maxEntriesPerHost), members);
        auto contact = served(parts, std::string("refusing ") + c.what);
        const auto announced = [&](int i)
        {
            return Ice::uncheckedCast<ContactPrx>(
                client->stringToProxy("n" + std::to_string(i) + ":tcp -h " + c.proxyHost + " -p 4061"));
        };
        // An assertion rather than an expectation: if one of these failed, the list would not be
        // at its bound and the refusals below would mean nothing.
        for(std::size_t i = 0; i < c.admitted; ++i)
        {
            ASSERT_NO_THROW(contact->announce(announced(static_cast<int>(i))));
        }
        for(int i = 0; i < 3; ++i)
        {
            try
            {
                // Numbering from 100 keeps these identities apart from the admitted n0, n1 and n2,
                // so none of them repeats a listed entry.
                contact->announce(announced(100 + i));
                // Reached only when the announcement went through; it records the failure and lets
                // the loop go on.
                ADD_FAILURE() << "announcement " << i << " was not refused";
            }
            catch(const Ice::UnknownException& ex)
            {
                // The servant's exception reaches the caller as Ice's UnknownException, whose text
                // carries the reason.
                EXPECT_EQ(ex.unknown, c.reason);
            }
        }
        // Still the admitted number, for example 2 under the host bound after five announcements.
        EXPECT_EQ(parts.contacts.size(), c.admitted);
        // Comparing the whole list checks both the wording and that the second and third refusals
        // added no line.
        EXPECT_EQ(parts.reported(), std::vector<std::string>{c.report});
    }
}

}
