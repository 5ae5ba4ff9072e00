// A monitor of a collab-node group: joins the group that the local.cfg given as its argument
// describes, sends a counter to every contact once a second, and says what the layer tells it:
// members that join, stop answering and answer again, and values passed over for some contacts
// on standard output; the layer's log records on standard error. Ctrl-C or SIGTERM stops it.
//
//     monitor LOCAL.CFG [SETTINGS]
//
// SETTINGS is a file of Ice properties (Collab.* settings included) for the layer.
#include <collab/Layer.h>

#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace
{

// The monitor's two streams, written one whole line at a time from the layer's threads and main.
class Console
{
public:
    void out(const std::string& line) { write(std::cout, line); }
    void err(const std::string& line) { write(std::cerr, line); }

private:
    void write(std::ostream& stream, const std::string& line)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        stream << line << std::endl;
    }

    std::mutex _mutex;
};

std::string memberName(const collab::MemberEvent& event)
{
    return event.id() >= 0 ? "member " + std::to_string(event.id()) : "member at " + event.contact();
}

// Prints the changes in the group; the values the others send are left to the default callbacks,
// which drop them.
class EventPrinter : public collab::Receiver
{
public:
    explicit EventPrinter(std::shared_ptr<Console> console) : _console(std::move(console)) {}

    void memberEvent(const collab::MemberEvent& event) override
    {
        const std::string member = memberName(event);
        switch(event.kind())
        {
        case collab::MemberEvent::Kind::Reached:
            _console->out(member + " joined: reached at start, " + event.contact());
            break;
        case collab::MemberEvent::Kind::Announced:
            _console->out(member + " joined: announced itself, " + event.contact());
            break;
        case collab::MemberEvent::Kind::InTrouble:
            _console->out(member + " in trouble: " + event.reason());
            break;
        case collab::MemberEvent::Kind::AnswersAgain:
            _console->out(member + " answers again: " + std::to_string(event.passedOver()) + " values passed over");
            break;
        }
    }

private:
    std::shared_ptr<Console> _console;
};

std::string logLine(const collab::LogRecord& record)
{
    return "layer " + std::to_string(record.layerId()) + " " + collab::severityName(record.severity()) + ": " +
           record.text();
}

std::string failureLine(const collab::LayerError& error)
{
    std::string kind = collab::kindName(error.kind());
    if(!error.subject().empty())
    {
        kind += " " + error.subject();
    }
    return std::string("monitor: cannot start (") + kind + "): " + error.what();
}

// Waits a second; true if SIGINT or SIGTERM came meanwhile.
bool stopAsked(const sigset_t& stopSignals)
{
    const timespec second{1, 0};
    return sigtimedwait(&stopSignals, nullptr, &second) > 0;
}

}

int main(int argc, char* argv[])
{
    if(argc != 2 && argc != 3)
    {
        std::cerr << "usage: monitor LOCAL.CFG [SETTINGS]" << std::endl;
        return 2;
    }
    // Blocked before the layer makes its threads, which inherit the mask, so that the signals that
    // stop the monitor wait for main to take them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const auto console = std::make_shared<Console>();
    // The library it runs with, and the headers it was built with: of one major version, as the
    // soname makes sure.
    console->out(std::string("libcollab ") + collab::libraryVersionText() + " (headers " +
                 std::to_string(COLLAB_VERSION_MAJOR) + "." + std::to_string(COLLAB_VERSION_MINOR) + "." +
                 std::to_string(COLLAB_VERSION_PATCH) + ")");
    collab::LayerOptions options;
    options.setConfigFile(argv[1])
        .setReceiver(std::make_shared<EventPrinter>(console))
        .setLogSink([console](const collab::LogRecord& record) { console->err(logLine(record)); });
    if(argc == 3)
    {
        options.addSettingsFile(argv[2]);
    }
    collab::Layer layer(options);
    try
    {
        layer.start();
    }
    catch(const collab::LayerError& error)
    {
        console->err(failureLine(error));
        return 1;
    }
    console->out("member " + std::to_string(layer.ownId()) + " on port " + std::to_string(layer.ownPort()) +
                 ", sending a counter once a second");

    for(int value = 1; !stopAsked(stopSignals); ++value)
    {
        const collab::SendResult result = layer.sendInt(value, 0);
        if(!result.complete())
        {
            console->out("value " + std::to_string(value) + " passed over for " + std::to_string(result.passedOver()) +
                         " of " + std::to_string(result.started() + result.passedOver()) + " contacts");
        }
    }
    // The layer's destructor stops it: its callbacks in progress return first.
    return 0;
}
