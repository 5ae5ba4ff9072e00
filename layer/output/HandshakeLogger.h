// Reports of refused TLS handshakes, read from Ice's network traces.

#pragma once

#include <Ice/Ice.h>

#include <functional>
#include <memory>
#include <string>

namespace collab
{

// What one of Ice's network traces says about an incoming TLS connection.
struct IncomingHandshake
{
    enum class Outcome
    {
        None,   // a trace of something else
        Failed, // refused: a SecurityException, or an SSL error of IceSSL
        Accepted
    };
    Outcome outcome = Outcome::None;
    std::string host;   // the caller's address, without its port
    std::string reason; // for Failed: Ice's text of the failure, on one line
};

// Reads a trace of category "Network" as Ice 3.7 writes it at Ice.Trace.Network=2
// ("failed to accept ssl connection", "accepted ssl connection", then the addresses and, for a
// failure, the exception).
IncomingHandshake incomingHandshakeOf(const std::string& message);

class HandshakeReports;

// Ice's logger for a node that speaks TLS. Ice says why an incoming connection's handshake
// failed only in its network traces, so the node turns those on (Ice.Trace.Network=2) and this
// logger reads them: a failed handshake is reported to its sink, once per calling host
// until a handshake from that host succeeds. The traces themselves go on to the inner logger
// only when the settings asked for network traces. Everything else goes to the inner logger.
class HandshakeLogger : public Ice::Logger
{
public:
    // Where a failed handshake is reported, one finished line at a time.
    using Sink = std::function<void(const std::string&)>;

    HandshakeLogger(std::shared_ptr<Ice::Logger> inner, bool passNetworkTraces, Sink reports);

    void print(const std::string& message) override;
    void trace(const std::string& category, const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
    std::string getPrefix() override;
    std::shared_ptr<Ice::Logger> cloneWithPrefix(const std::string& prefix) override;

private:
    HandshakeLogger(std::shared_ptr<Ice::Logger> inner, bool passNetworkTraces,
                    std::shared_ptr<HandshakeReports> reports);

    const std::shared_ptr<Ice::Logger> inner;
    const bool passNetworkTraces;
    const std::shared_ptr<HandshakeReports> reports;
};

// For a TLS node: turns on the network traces that HandshakeLogger reads and wraps the given
// logger in one; returns the logger unchanged for a plain node.
std::shared_ptr<Ice::Logger> watchHandshakes(std::shared_ptr<Ice::Logger> logger,
                                             const std::shared_ptr<Ice::Properties>& properties, bool tls,
                                             HandshakeLogger::Sink reports);

}
