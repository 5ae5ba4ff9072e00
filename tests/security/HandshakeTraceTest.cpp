/*
 * Feeds a table of sample trace messages to collab::incomingHandshakeOf and compares the outcome,
 * host and reason it returns with the expected ones. The rows cover refused handshakes, an
 * accepted one, and messages that must yield no outcome. The function is given nothing but the
 * message text, so the rows do not depend on each other and no connection is opened.
 */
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
        // Adjacent literals join into one string, so only the \n escapes separate the lines that
        // get parsed. One row ends in a newline and most do not; both forms must be read.
        std::string message;
        // The exception type alone does not decide this: a ProtocolException counts as Failed when
        // its text is the SSL error for a new incoming connection, but as None when it is "unknown
        // message type".
        Outcome outcome;
        // The remote address without its port. For "::1:60848" the expected host is "::1", so the
        // port starts after the last colon, not the first. It stays empty for None, even where the
        // message names a remote address.
        std::string host;
        // Text lines after "security exception:" are joined with spaces; without any, the bare
        // exception name is expected. For the SSL error, the repeated address lines are left out.
        // Accepted and None expect an empty reason.
        std::string reason;
    };
    // Rows are filled by position. Host and reason are both strings, so swapping them would still
    // compile.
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
        // IceSSL's SSL error: a client without a certificate under TLS 1.3, or one that speaks no
        // TLS, for which OpenSSL gives no reason of its own; and one with OpenSSL's reason.
        {"client without a certificate",
         "failed to accept ssl connection\nlocal address = 127.0.0.1:24678\nremote address = 127.0.0.7:52568\n"
         "src/IceSSL/OpenSSLTransceiverI.cpp:413: ::Ice::ProtocolException:\nprotocol exception:\n"
         "SSL error occurred for new incoming connection:\nlocal address = 127.0.0.1:24678\n"
         "remote address = 127.0.0.7:52568\n",
         Outcome::Failed, "127.0.0.7", "the client showed no certificate, or spoke no TLS"},
        {"SSL error with OpenSSL's reason",
         "failed to accept ssl connection\nlocal address = 127.0.0.1:1\nremote address = 127.0.0.8:2\n"
         "src/IceSSL/OpenSSLTransceiverI.cpp:413: ::Ice::ProtocolException:\nprotocol exception:\n"
         "SSL error occurred for new incoming connection:\nlocal address = 127.0.0.1:1\n"
         "remote address = 127.0.0.8:2\npeer did not return a certificate",
         Outcome::Failed, "127.0.0.8", "SSL error: peer did not return a certificate"},
        {"another protocol exception",
         "failed to accept ssl connection\nlocal address = 127.0.0.1:1\nremote address = 127.0.0.8:2\n"
         "src/Ice/X.cpp:1: ::Ice::ProtocolException:\nprotocol exception:\nunknown message type",
         Outcome::None, "", ""},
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
        // EXPECT rather than ASSERT lets the remaining fields and rows run after a mismatch, and
        // c.what tells which row failed.
        EXPECT_EQ(read.outcome, c.outcome) << c.what;
        EXPECT_EQ(read.host, c.host) << c.what;
        EXPECT_EQ(read.reason, c.reason) << c.what;
    }
}

}
