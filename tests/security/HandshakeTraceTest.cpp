#include "HandshakeLogger.h"

#include <gtest/gtest.h>

namespace
{

using Outcome = collab::IncomingHandshake::Outcome;

// Ice 3.7's network traces (Ice.Trace.Network=2) of incoming TLS connections, as the logger
// receives them: without the date and category, lines after the first not yet indented.
TEST(HandshakeTrace, ReadsRefusalsAndAcceptsOfIncomingTlsConnections)
{
    struct Case
    {
        const char* what;
        std::string message;
        Outcome outcome;
        std::string host;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"certificate of another authority",
         "failed to accept ssl connection\nlocal address = 127.0.0.1:29109\nremote address = 127.0.0.4:60848\n"
         "src/IceSSL/OpenSSLTransceiverI.cpp:444: ::Ice::SecurityException:\nsecurity exception:\n"
         "IceSSL: certificate verification failed:\nself-signed certificate in certificate chain",
         Outcome::Failed, "127.0.0.4",
         "IceSSL: certificate verification failed: self-signed certificate in certificate chain"},
        {"IPv6 caller, reason on one line",
         "failed to accept ssl connection\nlocal address = ::1:29109\nremote address = ::1:60848\n"
         "src/IceSSL/OpenSSLTransceiverI.cpp:300: ::Ice::SecurityException:\nsecurity exception:\n"
         "SSL error occurred for new incoming connection",
         Outcome::Failed, "::1", "SSL error occurred for new incoming connection"},
        {"security exception without text",
         "failed to accept ssl connection\nlocal address = 127.0.0.1:1\nremote address = 127.0.0.9:2\n"
         "src/IceSSL/X.cpp:1: ::Ice::SecurityException:",
         Outcome::Failed, "127.0.0.9", "SecurityException"},
        // A connection closed before its handshake (a port check) refused nothing.
        {"connection lost",
         "failed to accept ssl connection\nlocal address = 127.0.0.1:29109\nremote address = 127.0.0.1:60848\n"
         "src/IceSSL/OpenSSLTransceiverI.cpp:714: ::Ice::ConnectionLostException:\nconnection lost: recv() returned "
         "zero",
         Outcome::None, "", ""},
        {"accepted", "accepted ssl connection\nlocal address = 127.0.0.1:29109\nremote address = 127.0.0.4:55306",
         Outcome::Accepted, "127.0.0.4", ""},
        {"outgoing failure",
         "failed to establish ssl connection\nlocal address = 127.0.0.1:1\nremote address = "
         "127.0.0.2:2\nsrc/X.cpp:1: ::Ice::SecurityException:\nsecurity exception:",
         Outcome::None, "", ""},
        {"a plain connection", "accepted tcp connection\nlocal address = 127.0.0.1:1\nremote address = 127.0.0.2:2",
         Outcome::None, "", ""},
        {"a cut message", "failed to accept ssl connection\n", Outcome::None, "", ""},
        {"empty", "", Outcome::None, "", ""},
    };
    for(const auto& c : cases)
    {
        const auto read = collab::incomingHandshakeOf(c.message);
        EXPECT_EQ(read.outcome, c.outcome) << c.what;
        EXPECT_EQ(read.host, c.host) << c.what;
        EXPECT_EQ(read.reason, c.reason) << c.what;
    }
}

}
