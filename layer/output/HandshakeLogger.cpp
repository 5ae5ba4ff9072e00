// Reports of refused TLS handshakes, read from Ice's network traces.

#include "HandshakeLogger.h"

#include "ContactList.h"
#include "Printable.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace collab
{

namespace
{

// The level of Ice.Trace.Network at which Ice traces each accepted or failed connection.
constexpr int acceptTraceLevel = 2;

// Ice's text of an exception after its source position line, on one line, without the line
// that names its kind and the connection's addresses: "security exception:\nIceSSL: certificate
// verification failed:\nself-signed ..." becomes "IceSSL: certificate verification failed:
// self-signed ...".
std::string reasonAfter(const std::string& message, std::size_t exceptionLine)
{
    const auto skipped = [](const std::string& line)
    {
        return line.empty() || line == "security exception:" || line == "protocol exception:" ||
               line.compare(0, 16, "local address = ") == 0 || line.compare(0, 17, "remote address = ") == 0;
    };
    std::string reason;
    std::size_t start = exceptionLine;
    while(start < message.size())
    {
        auto end = message.find('\n', start);
        if(end == std::string::npos)
        {
            end = message.size();
        }
        auto line = message.substr(start, end - start);
        const auto first = line.find_first_not_of(' ');
        line = first == std::string::npos ? std::string() : line.substr(first);
        if(!skipped(line))
        {
            reason += (reason.empty() ? "" : " ") + line;
        }
        start = end + 1;
    }
    return reason;
}

// Why a handshake that IceSSL ended with a ProtocolException failed, or empty when the
// exception is of something else. OpenSSL's reasons follow Ice's words when it gave any; a
// client without a certificate, refused under TLS 1.3, and one that speaks no TLS leave none.
std::string sslErrorReason(const std::string& text)
{
    const std::string sslError = "SSL error occurred for new incoming connection:";
    if(text.compare(0, sslError.size(), sslError) != 0)
    {
        return std::string();
    }
    const std::string openSsl = text.substr(std::min(text.size(), sslError.size() + 1));
    return openSsl.empty() ? "the client showed no certificate, or spoke no TLS" : "SSL error: " + openSsl;
}

// The value of a "NAME = VALUE" line of the message, or empty.
std::string field(const std::string& message, const std::string& name)
{
    const auto at = message.find("\n" + name + " = ");
    if(at == std::string::npos)
    {
        return std::string();
    }
    const auto start = at + name.size() + 4;
    return message.substr(start, message.find('\n', start) - start);
}

// "127.0.0.1:45301" or "::1:45301" without its port.
std::string withoutPort(const std::string& address)
{
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? address : address.substr(0, colon);
}

}

IncomingHandshake incomingHandshakeOf(const std::string& message)
{
    IncomingHandshake out;
    const std::string failed = "failed to accept ssl connection\n";
    const std::string accepted = "accepted ssl connection\n";
    if(message.compare(0, failed.size(), failed) == 0)
    {
        out.outcome = IncomingHandshake::Outcome::Failed;
    }
    else if(message.compare(0, accepted.size(), accepted) == 0)
    {
        out.outcome = IncomingHandshake::Outcome::Accepted;
    }
    else
    {
        return out;
    }
    out.host = withoutPort(field(message, "remote address"));
    std::string kind;
    if(out.outcome == IncomingHandshake::Outcome::Failed)
    {
        // The exception follows the addresses: "src/...:444: ::Ice::SecurityException:", then its text.
        const auto remote = message.find("\nremote address = ");
        const auto next = remote == std::string::npos ? std::string::npos : message.find('\n', remote + 1);
        if(next != std::string::npos)
        {
            const auto exceptionEnd = message.find('\n', next + 1);
            const std::string exceptionLine = message.substr(next + 1, exceptionEnd - next - 1);
            const auto name = exceptionLine.rfind("::");
            kind = name == std::string::npos ? exceptionLine : exceptionLine.substr(name + 2);
            if(!kind.empty() && kind.back() == ':')
            {
                kind.pop_back();
            }
            const std::string text =
                exceptionEnd == std::string::npos ? std::string() : reasonAfter(message, exceptionEnd + 1);
            if(kind == "SecurityException")
            {
                out.reason = text.empty() ? kind : text;
            }
            else if(kind == "ProtocolException")
            {
                out.reason = sslErrorReason(text);
            }
        }
    }
    // A caller that closed or lost its connection before its handshake was refused nothing: a
    // port check, or a peer that went away.
    if(out.host.empty() || (out.outcome == IncomingHandshake::Outcome::Failed && out.reason.empty()))
    {
        return IncomingHandshake();
    }
    return out;
}

// The hosts whose last incoming handshake failed and was reported; bounded, so that a caller
// that forges addresses can only cost the node further reports.
class HandshakeReports
{
public:
    static constexpr std::size_t maxHosts = 4096;

    explicit HandshakeReports(std::function<void(const std::string&)> sink) : _sink(std::move(sink)) {}

    void take(const IncomingHandshake& handshake)
    {
        if(handshake.outcome == IncomingHandshake::Outcome::None)
        {
            return;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        if(handshake.outcome == IncomingHandshake::Outcome::Accepted)
        {
            _failing.erase(handshake.host);
            return;
        }
        if(_failing.size() >= maxHosts || !_failing.insert(handshake.host).second)
        {
            return;
        }
        _sink("collab-node: refused a TLS connection from " + printable(handshake.host) + ": its handshake failed (" +
              printable(handshake.reason) + "); later ones from that host are not reported until one succeeds\n");
    }

private:
    const std::function<void(const std::string&)> _sink;
    std::mutex _mutex;
    std::unordered_set<std::string> _failing;
};

HandshakeLogger::HandshakeLogger(std::shared_ptr<Ice::Logger> inner, bool passNetworkTraces, Sink reports)
    : HandshakeLogger(std::move(inner), passNetworkTraces, std::make_shared<HandshakeReports>(std::move(reports)))
{
}

HandshakeLogger::HandshakeLogger(std::shared_ptr<Ice::Logger> inner, bool passNetworkTraces,
                                 std::shared_ptr<HandshakeReports> reports)
    : inner(std::move(inner)), passNetworkTraces(passNetworkTraces), reports(std::move(reports))
{
}

void HandshakeLogger::print(const std::string& message)
{
    inner->print(message);
}

void HandshakeLogger::trace(const std::string& category, const std::string& message)
{
    if(category != "Network")
    {
        inner->trace(category, message);
        return;
    }
    reports->take(incomingHandshakeOf(message));
    if(passNetworkTraces)
    {
        inner->trace(category, message);
    }
}

void HandshakeLogger::warning(const std::string& message)
{
    inner->warning(message);
}

void HandshakeLogger::error(const std::string& message)
{
    inner->error(message);
}

std::string HandshakeLogger::getPrefix()
{
    return inner->getPrefix();
}

std::shared_ptr<Ice::Logger> HandshakeLogger::cloneWithPrefix(const std::string& prefix)
{
    return std::shared_ptr<HandshakeLogger>(
        new HandshakeLogger(inner->cloneWithPrefix(prefix), passNetworkTraces, reports));
}

std::shared_ptr<Ice::Logger> watchHandshakes(std::shared_ptr<Ice::Logger> logger,
                                             const std::shared_ptr<Ice::Properties>& properties, bool tls,
                                             HandshakeLogger::Sink reports)
{
    if(!tls)
    {
        return logger;
    }
    // Asked-for network traces pass, at the level that the node needs when it is higher.
    const int asked = properties->getPropertyAsInt("Ice.Trace.Network");
    if(asked < acceptTraceLevel)
    {
        properties->setProperty("Ice.Trace.Network", std::to_string(acceptTraceLevel));
    }
    return std::make_shared<HandshakeLogger>(std::move(logger), asked > 0, std::move(reports));
}

}
