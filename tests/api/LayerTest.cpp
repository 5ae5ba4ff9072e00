/*
 * Runs real layers on loopback addresses within one process and checks what their receivers
 * record, what their contact views count and how their starts fail. A listening layer usually
 * takes port 0 and is started first, because the other layer needs the port it was given to list
 * it as a peer. Values arrive on other threads, so the tests wait for a number of recorded events,
 * with a bound, before they look at them. Where nothing more may arrive, they pause briefly and
 * then count again.
 */
#include "collab/Layer.h"
#include "LayerHelpers.h"
#include "RecordingReceiver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

// Two layers of one process: `first` on a port the system picks, `second` listing it as its
// peer, so that second reaches first at start and first learns of second from its announcement.
struct Pair
{
    std::shared_ptr<RecordingReceiver> firstSeen = std::make_shared<RecordingReceiver>();
    std::shared_ptr<RecordingReceiver> secondSeen = std::make_shared<RecordingReceiver>();
    // Members are initialised in the order they are declared, so `firstSeen` has to stand above
    // `first`, whose options take it. Destruction runs the other way: `second` goes before the
    // layer it lists as its peer.
    collab::Layer first{optionsFor(1, 0, {}, firstSeen)};
    // Held by pointer because its options need the port of `first`, which is not known until
    // `first` has started.
    std::unique_ptr<collab::Layer> second;

    void start()
    {
        first.start();
        second.reset(new collab::Layer(optionsFor(2, 0, {{1, "127.0.0.1", first.ownPort()}}, secondSeen)));
        second->start();
        // Both sides are waited for: `first` lists no peers, so it has nobody to send to until the
        // announcement of `second` has come in.
        ASSERT_TRUE(waitContacts(first, 1));
        ASSERT_TRUE(waitContacts(*second, 1));
    }
};

// Sends in both directions over one pair. Each kind has its own tag, from 7 to 12, so a value
// delivered with another's tag would show.
TEST(Layer, EachTypeReachesTheOtherLayerWithItsTagAndSender)
{
    Pair pair;
    pair.start();
    pair.first.sendDouble(2.5, 7);
    pair.first.sendInt(-4, 8);
    pair.first.sendString("hello, group", 9);
    pair.first.sendMatrix({1.5, -2.0, 1e300}, 10);
    // An empty matrix is a value like the others: it has to arrive as an event of its own, with
    // its tag and no elements.
    pair.first.sendMatrix({}, 11);
    pair.second->sendString("from two", 12);

    const auto doubles = pair.secondSeen->waitFor("double", 1);
    ASSERT_EQ(doubles.size(), 1u);
    EXPECT_EQ(doubles[0].number, 2.5);
    EXPECT_EQ(doubles[0].tag, 7);
    EXPECT_EQ(doubles[0].senderId, 1);
    const auto ints = pair.secondSeen->waitFor("int", 1);
    ASSERT_EQ(ints.size(), 1u);
    EXPECT_EQ(ints[0].number, -4);
    EXPECT_EQ(ints[0].tag, 8);
    EXPECT_EQ(ints[0].senderId, 1);
    const auto strings = pair.secondSeen->waitFor("string", 1);
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0].text, "hello, group");
    EXPECT_EQ(strings[0].tag, 9);
    // Waits for both matrices at once, so that their order can be checked: tag 10 with three
    // elements, then tag 11 with none.
    const auto matrices = pair.secondSeen->waitFor("matrix", 2);
    ASSERT_EQ(matrices.size(), 2u);
    // One connection's values arrive in the order they were sent.
    EXPECT_EQ(matrices[0].matrix, (collab::Matrix{1.5, -2.0, 1e300}));
    EXPECT_EQ(matrices[0].tag, 10);
    EXPECT_EQ(matrices[0].senderId, 1);
    EXPECT_TRUE(matrices[1].matrix.empty());
    EXPECT_EQ(matrices[1].tag, 11);

    const auto back = pair.firstSeen->waitFor("string", 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].text, "from two");
    EXPECT_EQ(back[0].senderId, 2);
    EXPECT_EQ(back[0].tag, 12);
    // Waits until the calls of `first` have ended, so that a value it had sent to itself would be
    // counted below; the one value expected is the string from `second`.
    EXPECT_TRUE(pair.first.waitForCalls(5s));
    // Nothing went to the sender itself.
    EXPECT_EQ(pair.firstSeen->values(), 1u);
}

// Both layers listen on ::1, and the peer's address is given without brackets, as a plain numeric
// host.
TEST(Layer, PeersGivenByIpv6AddressAreReached)
{
    auto firstSeen = std::make_shared<RecordingReceiver>();
    collab::Layer first(optionsFor(1, 0, {}, firstSeen, "::1"));
    first.start();
    collab::Layer second(optionsFor(2, 0, {{1, "::1", first.ownPort()}}, nullptr, "::1"));
    second.start();
    ASSERT_EQ(firstSeen->waitFor("announced", 1).size(), 1u);
    // Read without a wait: `second` reached its listed peer during its start, and the announcement
    // has already been seen at the other end.
    ASSERT_EQ(second.contacts().size(), 1u);
    EXPECT_EQ(second.contacts()[0].id(), 1);
    second.sendInt(6, 1);
    const auto ints = firstSeen->waitFor("int", 1);
    ASSERT_EQ(ints.size(), 1u);
    EXPECT_EQ(ints[0].senderId, 2);
}

TEST(Layer, ValuesKeepTheirBytesAndExtremes)
{
    Pair pair;
    pair.start();
    // The length is given because construction from a bare literal would stop at the zero byte,
    // after 10 characters. Counted out: "line" and the newline make 5, "break" 10, the zero byte
    // 11, "nul" 14 and the last byte 15.
    const std::string bytes("line\nbreak\0nul\xff", 15);
    const int extremes[] = {std::numeric_limits<int>::min(), 0, std::numeric_limits<int>::max()};
    pair.first.sendString(bytes, 0);
    for(int value : extremes)
    {
        // The same number serves as value and tag, so that both fields are checked at the limits
        // of int.
        pair.first.sendInt(value, value);
    }
    const auto strings = pair.secondSeen->waitFor("string", 1);
    ASSERT_EQ(strings.size(), 1u);
    // An application gets a string as sent; only the node's printing escapes it.
    EXPECT_EQ(strings[0].text, bytes);
    const auto ints = pair.secondSeen->waitFor("int", 3);
    ASSERT_EQ(ints.size(), 3u);
    for(std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(ints[i].number, extremes[i]);
        EXPECT_EQ(ints[i].tag, extremes[i]);
    }
}

TEST(Layer, ContactsViewCountsValuesPerContact)
{
    Pair pair;
    pair.start();
    for(int i = 0; i < 5; ++i)
    {
        pair.first.sendInt(i, 1);
    }
    // All five have to be with the receiver before the sender's counters are compared with that
    // number.
    ASSERT_EQ(pair.secondSeen->waitFor("int", 5).size(), 5u);
    const auto contacts = pair.first.contacts();
    ASSERT_EQ(contacts.size(), 1u);
    // The contact is known by its announcement, so its name has to hold the port the system picked
    // for `second`, which no options of `first` gave.
    EXPECT_NE(contacts[0].name().find(std::to_string(pair.second->ownPort())), std::string::npos) << contacts[0].name();
    EXPECT_EQ(contacts[0].valuesSent(), 5u);
    EXPECT_EQ(contacts[0].passedOver(), 0u);
    EXPECT_FALSE(contacts[0].inTrouble());
}

// Follows one contact through failure, back-off and return. The values passed over in between have
// to show both in the recovery event and in the contact's own counter.
TEST(Layer, ContactTroubleAndRecoveryReachTheReceiver)
{
    auto seen = std::make_shared<RecordingReceiver>();
    collab::Layer sender(optionsFor(1, 0, {}, seen));
    sender.start();
    collab::Layer member(optionsFor(2, 0, {{1, "127.0.0.1", sender.ownPort()}}, nullptr));
    member.start();
    ASSERT_TRUE(waitContacts(sender, 1));
    // Read while the member still runs, because its successor has to listen on this same port to
    // be taken for the same contact.
    const int memberPort = member.ownPort();
    member.stop();

    sender.sendDouble(1.0, 1);
    // The failure of the call is told through the receiver, not by the send, so the test waits for
    // the event before it looks at `inTrouble()`.
    const auto trouble = seen->waitFor("trouble", 1);
    ASSERT_EQ(trouble.size(), 1u);
    EXPECT_NE(trouble[0].text.find(std::to_string(memberPort)), std::string::npos) << trouble[0].text;
    ASSERT_EQ(sender.contacts().size(), 1u);
    EXPECT_TRUE(sender.contacts()[0].inTrouble());
    // Within the back-off the values are passed over.
    sender.sendDouble(1.0, 1);
    sender.sendDouble(1.0, 1);

    // The member comes back on its port; the sender's next sends after the back-off reach it.
    auto back = std::make_shared<RecordingReceiver>();
    // It lists no peers and so announces itself to nobody: the recovery has to come from a call of
    // the sender that gets through.
    collab::Layer again(optionsFor(2, memberPort, {}, back));
    again.start();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Sends made during the back-off are passed over, so one send might not be enough. A new one
    // goes out every 200 ms until the recovery is recorded or 15 s have passed.
    while(seen->ofKind("again").empty() && std::chrono::steady_clock::now() < deadline)
    {
        sender.sendDouble(3.0, 1);
        std::this_thread::sleep_for(200ms);
    }
    const auto recovered = seen->ofKind("again");
    ASSERT_EQ(recovered.size(), 1u);
    // At least two, not exactly two: the sends above are certain to count, and those of the loop
    // that fell within the back-off add to them.
    EXPECT_GE(recovered[0].passedOver, 2u);
    EXPECT_FALSE(back->waitFor("double", 1).empty());
    const auto contacts = sender.contacts();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_FALSE(contacts[0].inTrouble());
    EXPECT_GE(contacts[0].passedOver(), 2u);
}

// Starts and stops the same `Layer` object three times against a hub that stays up, so anything
// kept from an earlier round would show in a later one.
TEST(Layer, StopsAndStartsAgainInOneProcess)
{
    auto seen = std::make_shared<RecordingReceiver>();
    collab::Layer hub(optionsFor(1, 0, {}, seen));
    hub.start();
    collab::Layer member(optionsFor(2, 0, {{1, "127.0.0.1", hub.ownPort()}}, nullptr));
    for(int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE(round);
        EXPECT_FALSE(member.running());
        member.start();
        EXPECT_TRUE(member.running());
        ASSERT_TRUE(waitContacts(member, 1));
        // Each start begins with no contacts but the peers it reached.
        EXPECT_EQ(member.contacts().size(), 1u);
        member.sendInt(round, round);
        // The hub's recorder is never cleared, so round 2 waits for two ints in all and round 3
        // for three.
        ASSERT_EQ(seen->waitFor("int", round).size(), std::size_t(round));
        // The call has to end before the layer is stopped, so that the stop does not meet a value
        // still under way.
        EXPECT_TRUE(member.waitForCalls(5s));
        member.stop();
        member.stop(); // a second stop does nothing
        // A stopped layer sends to nobody.
        member.sendInt(100, 0);
    }
    // Gives a value of 100 sent by a stopped layer time to arrive, before the count shows that
    // there are just the three of the rounds.
    std::this_thread::sleep_for(300ms);
    const auto ints = seen->ofKind("int");
    ASSERT_EQ(ints.size(), 3u);
    for(int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(ints[i].number, i + 1);
        EXPECT_EQ(ints[i].senderId, 2);
    }
}

// Each row changes a working set of options in one respect and names the error its start has to
// give. The checks after the loop use the held port once more, to show that the same object can
// start after a failure.
TEST(Layer, StartFailuresLeaveAsLayerErrors)
{
    // Holds a port, for a layer that asks for it too.
    collab::Layer holder(optionsFor(9, 0, {}, nullptr));
    // Stays running through the whole table: the rows on ports in use need its port taken, and so
    // does the first start of `later`.
    holder.start();
    const int taken = holder.ownPort();
    const std::string takenText = std::to_string(taken);
    // Makes a change that sets one property. The closure captures both arguments by value, so it
    // stays usable after `set` has returned.
    const auto set = [](const char* name, std::string value)
    { return [name, value](collab::LayerOptions& o) { o.setProperty(name, value); }; };
    using Kind = collab::ErrorKind;
    struct Case
    {
        const char* name;
        std::function<void(collab::LayerOptions&)> change;
        Kind kind;
        // Compared in full with the error's subject, and empty where the error names none; `says`
        // only has to occur somewhere in the message.
        std::string subject;
        std::string says;
        // Whether the layer starts once first, so that the start tried is its second.
        bool startedBefore = false;
    };
    const Case cases[] = {
        {"missing local.cfg",
         [](collab::LayerOptions& o)
         {
             // Starts from empty options, since the base identity beside a config file is an error
             // of its own, which a later row checks.
             o = collab::LayerOptions();
             o.setConfigFile("/nonexistent/local.cfg");
         },
         Kind::LocalConfig, "/nonexistent/local.cfg", "no /nonexistent/local.cfg: create it there"},
        {"no identity", [](collab::LayerOptions& o) { o = collab::LayerOptions(); }, Kind::LocalConfig, "",
         "the options give no identity: call setIdentity"},
        // Endpoint options in a host would reach the endpoints' text as they are.
        {"a host that is no address", [](collab::LayerOptions& o) { o.setIdentity(1, "127.0.0.1 -p 4999", 0); },
         Kind::Setting, "setIdentity", "give a numeric IPv4 or IPv6 address"},
        {"a peer's port beyond 65535", [](collab::LayerOptions& o) { o.addPeer(2, "127.0.0.1", 70000); }, Kind::Setting,
         "addPeer", "give a port from 1 to 65535"},
        // The identity of the base options beside a local.cfg: which one holds is not guessed.
        {"local.cfg and an identity in code", [](collab::LayerOptions& o) { o.setConfigFile("local.cfg"); },
         Kind::LocalConfig, "local.cfg", "and an identity or peers in code: give one of them"},
        {"unreadable settings file", [](collab::LayerOptions& o) { o.addSettingsFile("/nonexistent/ice.cfg"); },
         Kind::SettingsFile, "/nonexistent/ice.cfg", "the Ice settings file /nonexistent/ice.cfg cannot be read"},
        {"bad Collab setting", set("Collab.ClosedGroup", "maybe"), Kind::Setting, "Collab.ClosedGroup",
         "Collab.ClosedGroup is \"maybe\": set it to 0"},
        // A misspelt name would leave the layer open where a closed group was asked for.
        {"Collab setting the layer does not know", set("Collab.ClosedGrop", "1"), Kind::Setting, "Collab.ClosedGrop",
         "Collab.ClosedGrop is no setting of this node: correct its name or remove it"},
        {"port in use", [taken](collab::LayerOptions& o) { o.setIdentity(1, "127.0.0.1", taken); }, Kind::AddressInUse,
         "", "cannot listen on 127.0.0.1 port " + takenText + ": the TCP port is already in use"},
        // An address of no interface here: the bind fails locally, and nothing is sent.
        {"host of another machine", [](collab::LayerOptions& o) { o.setIdentity(1, "192.0.2.1", 0); }, Kind::Listen, "",
         "cannot listen on 192.0.2.1 port 0 ("},
        {"missing certificate file",
         [](collab::LayerOptions& o)
         {
             o.setProperty("Collab.Transport", "ssl");
             o.setProperty("IceSSL.CertFile", "/nonexistent/node.pem");
         },
         Kind::Tls, "/nonexistent/node.pem", "cannot start with TLS: the certificate file /nonexistent/node.pem"},
        // IceSSL loaded for calls beside the group's, as for an IceGrid registry over TLS.
        {"missing key file of IceSSL as a plugin",
         [](collab::LayerOptions& o)
         {
             o.setProperty("Ice.Plugin.IceSSL", "IceSSL:createIceSSL");
             o.setProperty("IceSSL.KeyFile", "/nonexistent/member.key");
         },
         Kind::Tls, "/nonexistent/member.key", "the key file /nonexistent/member.key (IceSSL.KeyFile) cannot be read"},
        // Ice would point the application's own standard streams at the files, for good.
        {"Ice.StdOut without leave to change the process", set("Ice.StdOut", "/tmp/collab-api-out.log"), Kind::Setting,
         "Ice.StdOut", "Ice.StdOut would point the whole process's standard output at its file"},
        {"Ice.StdErr without leave to change the process", set("Ice.StdErr", "/tmp/collab-api-err.log"), Kind::Setting,
         "Ice.StdErr", "Ice.StdErr would point the whole process's standard error at its file"},
        {"admin port in use",
         [takenText](collab::LayerOptions& o)
         {
             o.setProperty("Ice.Admin.InstanceName", "collab-api-test");
             // The layer's own port stays 0, so the admin endpoint is the one that meets the taken
             // port, and the error has to name that setting.
             o.setProperty("Ice.Admin.Endpoints", "tcp -h 127.0.0.1 -p " + takenText);
         },
         Kind::Admin, "Ice.Admin.Endpoints", "port " + takenText + " is already in use"},
        {"start twice", [](collab::LayerOptions&) {}, Kind::State, "", "the layer is running already", true},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that no change carries over into the next.
        auto options = optionsFor(1, 0, {}, nullptr);
        c.change(options);
        collab::Layer layer(options);
        if(c.startedBefore)
        {
            // Outside the try block on purpose: this first start has to succeed, and an error from
            // it would end the test instead of passing for the expected one.
            layer.start();
        }
        try
        {
            layer.start();
            ADD_FAILURE() << "started";
        }
        catch(const collab::LayerError& error)
        {
            const std::string what = error.what();
            EXPECT_EQ(error.kind(), c.kind) << collab::kindName(error.kind()) << ": " << what;
            EXPECT_EQ(error.subject(), c.subject) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            // The message has to stay on one line, whatever text of the settings or the system it
            // includes.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
        // A failed start leaves the layer stopped, but a refused second start leaves the running
        // one as it was. Both cases come down to `startedBefore`.
        EXPECT_EQ(layer.running(), c.startedBefore);
    }
    // A start that failed can be tried again once its cause is gone.
    collab::Layer later(optionsFor(1, taken, {}, nullptr));
    EXPECT_THROW(later.start(), collab::LayerError);
    // Frees the port between two starts of the same object: the start before this line has to
    // throw, and the one after it has to get exactly this port.
    holder.stop();
    later.start();
    EXPECT_TRUE(later.running());
    EXPECT_EQ(later.ownPort(), taken);
}

TEST(Layer, StartWhileRunningIsRefused)
{
    collab::Layer layer(optionsFor(1, 0, {}, nullptr));
    layer.start();
    EXPECT_THROW(layer.start(), collab::LayerError);
    // The refusal must not take down the layer that is already running.
    EXPECT_TRUE(layer.running());
}

TEST(Layer, ReadsItsLocalCfgAndSettingsFile)
{
    // A writable array, not a pointer to a literal, because `mkdtemp` replaces the six X
    // characters in place.
    char dir[] = "/tmp/collab-api-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    auto seen = std::make_shared<RecordingReceiver>();
    collab::Layer hub(optionsFor(1, 0, {}, seen));
    hub.start();
    const std::string cfg = std::string(dir) + "/local.cfg";
    {
        // The inner block closes the stream, so the text is on disk before the layer reads the
        // file.
        std::ofstream out(cfg);
        // The host line gives the member id 7 and port 0, and the next line gives the hub as peer
        // 1. The last line repeats the member's own id with port 1; the start has to cope with
        // that entry as well.
        out << "#member\nhost:7:127.0.0.1:0\n1:127.0.0.1:" << hub.ownPort() << "\n7:127.0.0.1:1\n";
    }
    // A settings file in the form ICE_CONFIG names; a property given in code goes over it.
    const std::string settings = std::string(dir) + "/ice.cfg";
    {
        std::ofstream out(settings);
        out << "Collab.OneEntryPerContact=1\nCollab.MaxEntries=0\n";
    }
    collab::LayerOptions options;
    options.setConfigFile(cfg);
    options.addSettingsFile(settings);
    options.setProperty("Collab.MaxEntries", "5");
    collab::Layer member(options);
    member.start();
    EXPECT_EQ(member.ownId(), 7);
    EXPECT_EQ(member.ownHost(), "127.0.0.1");
    // The file says port 0, so a number above 0 shows that the layer reports the port it was
    // given, not the one configured.
    EXPECT_GT(member.ownPort(), 0);
    ASSERT_TRUE(waitContacts(member, 1));
    member.sendString("seven", 3);
    const auto strings = seen->waitFor("string", 1);
    ASSERT_EQ(strings.size(), 1u);
    // The id from the file has to travel with the value; no id was set in code.
    EXPECT_EQ(strings[0].senderId, 7);
    member.stop();
    hub.stop();
    // The files go first because `rmdir` removes a directory only when it is empty.
    std::remove(cfg.c_str());
    std::remove(settings.c_str());
    rmdir(dir);
}

// Two members and a third layer with an unlisted id share the loopback network. The members stand
// on different addresses, so that a call's host and its sender id can be told apart.
TEST(Layer, ClosedGroupRulesDecideWhatReachesTheReceiver)
{
    // In a closed group each side lists the other, so both ports have to be known before either
    // layer is built, and port 0 will not do.
    const int firstPort = freePort("127.0.0.1");
    const int secondPort = freePort("127.0.0.2");
    auto seen = std::make_shared<RecordingReceiver>();
    // Takes the options by value and returns the changed copy, so it can wrap a call to
    // `optionsFor` directly.
    auto closed = [](collab::LayerOptions options)
    {
        options.setProperty("Collab.ClosedGroup", "1");
        return options;
    };
    collab::Layer first(closed(optionsFor(1, firstPort, {{2, "127.0.0.2", secondPort}}, seen)));
    first.start();
    collab::Layer second(closed(optionsFor(2, secondPort, {{1, "127.0.0.1", firstPort}}, nullptr, "127.0.0.2")));
    second.start();
    ASSERT_TRUE(waitContacts(first, 1));
    ASSERT_TRUE(waitContacts(second, 1));

    // A member's text reaches an application as it was sent, control characters included.
    second.sendString("one\ntwo", 4);
    second.sendMatrix({2.0}, 5);
    const auto strings = seen->waitFor("string", 1);
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0].text, "one\ntwo");
    EXPECT_EQ(strings[0].senderId, 2);
    // Both genuine values are in before the forger starts, so one string and one matrix is the
    // count that must still hold at the end.
    ASSERT_EQ(seen->waitFor("matrix", 1).size(), 1u);

    // From the member's host under an id that is not the member's, nothing gets through.
    auto forgerOptions = optionsFor(5, 0, {{1, "127.0.0.1", firstPort}}, nullptr, "127.0.0.2");
    forgerOptions.setProperty("Ice.Default.SourceAddress", "127.0.0.2");
    collab::Layer forger(forgerOptions);
    forger.start();
    // Its announcement passes, as it calls from a member's host; its values do not.
    ASSERT_TRUE(waitContacts(forger, 1));
    forger.sendInt(13, 1);
    forger.sendString("forged", 1);
    forger.sendMatrix({9.0}, 1);
    // The forger's calls have ended before the member sends 14. Had 13 been let through, it would
    // be recorded first, and the check on `ints[0]` would find it.
    EXPECT_TRUE(forger.waitForCalls(5s));
    second.sendInt(14, 1);
    const auto ints = seen->waitFor("int", 1);
    ASSERT_EQ(ints.size(), 1u);
    EXPECT_EQ(ints[0].number, 14);
    // Leaves time for a late delivery, so that the three counts below cover what arrives after the
    // member's value too.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen->ofKind("string").size(), 1u);
    EXPECT_EQ(seen->ofKind("matrix").size(), 1u);
    EXPECT_EQ(seen->ofKind("int").size(), 1u);
}

}
