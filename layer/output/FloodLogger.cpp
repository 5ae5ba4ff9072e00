// Ice's logger for the node, which keeps floods of one kind of message short.

#include "FloodLogger.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace collab
{

namespace
{

using Clock = std::chrono::steady_clock;

// Ice's own layout: the first line, then each further line of the message indented.
std::string indented(const std::string& message)
{
    std::string out;
    out.reserve(message.size() + 16);
    for(char c : message)
    {
        out += c;
        if(c == '\n')
        {
            out += "   ";
        }
    }
    return out;
}

// A warning or error of Ice on one line: its lines joined ("; ", or a space after a line that
// ends in a colon), without the source files and lines of Ice's build that its exceptions name
// ("../src/Ice/Network.cpp:123: "), which tell an operator nothing.
std::string oneLine(const std::string& message, const std::regex& sourceLine)
{
    // Empty lines are skipped: "failed:", "x", "" and "y" on four lines become "failed: x; y".
    std::string joined;
    joined.reserve(message.size());
    std::size_t begin = 0;
    while(begin <= message.size())
    {
        auto end = message.find('\n', begin);
        if(end == std::string::npos)
        {
            end = message.size();
        }
        const std::string part = message.substr(begin, end - begin);
        if(!part.empty())
        {
            if(!joined.empty())
            {
                joined += joined.back() == ':' ? " " : "; ";
            }
            joined += part;
        }
        begin = end + 1;
    }
    // $1 puts back the space or bracket matched ahead of the path: "(../src/Ice/Network.cpp:123:
    // refused)" becomes "(refused)".
    return std::regex_replace(joined, sourceLine, "$1");
}

std::string stamp()
{
    return IceUtil::Time::now().toDateTime();
}

// The text before the first colon or line break, at most 80 characters, so that messages differing
// only in later details count as one kind: "connection lost: peer A" gives "connection lost".
std::string kindOf(const std::string& message)
{
    constexpr std::size_t longest = 80;
    const auto end = message.find_first_of(":\n");
    return message.substr(0, std::min(end == std::string::npos ? message.size() : end, longest));
}

std::string formattedPrefix(const std::string& prefix)
{
    return prefix.empty() ? prefix : prefix + ": ";
}

}

// Counts messages per severity and kind in windows of fixed length, writes the first few of each
// and sums up the rest when the window ends. A logger and its clones share one gate, so the limits
// hold across their prefixes. One mutex guards the windows and orders the output; a window is
// closed by the next message or by the flusher thread, whichever comes first.
class FloodGate
{
public:
    // flusher is declared last, so all that run() uses is constructed before the thread starts.
    FloodGate(FloodLogger::Sink sink, FloodLogger::Limits limits, FloodLogger::ReportedAlready reportedAlready)
        : sink(std::move(sink)), limits(limits), reportedAlready(std::move(reportedAlready)), flusher([this] { run(); })
    {
    }

    ~FloodGate()
    {
        {
            // The flag is set under the mutex, so the flusher cannot miss it between its check and
            // its wait.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        flusher.join();
    }

    FloodGate(const FloodGate&) = delete;
    FloodGate& operator=(const FloodGate&) = delete;

    // Runs without the mutex, so reportedAlready may be called from several threads at once. When
    // none was given, nothing is left out.
    bool leftOut(const std::string& message) const { return reportedAlready && reportedAlready(message); }

    void pass(const std::string& text)
    {
        // The sink is called with the mutex held, which keeps lines whole and in order; a sink
        // that logged through this gate would deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        sink(text);
    }

    // severity as Ice names it: "warning", "error".
    void limit(const char* severity, const std::string& prefix, const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = Clock::now();
        // Comes before the lookup, so that an expired window of this kind gives its count first
        // and the message then opens a new one.
        closeEnded(now);
        std::string kind = kindOf(message);
        std::string key = std::string(severity) + '\n' + kind;
        // Once the map is full, new kinds share one window per severity, which bounds the memory
        // that ever-changing messages can take.
        if(windows.find(key) == windows.end() && windows.size() >= limits.kinds)
        {
            kind = "other";
            // A kind holds no line break, so this key cannot meet that of a real kind, even one
            // that is empty or reads "other".
            key = std::string(severity) + "\n\n";
        }
        auto found = windows.find(key);
        if(found == windows.end())
        {
            // The window keeps the prefix of its first message, and the closing summary shows that
            // one even if other prefixes were counted in it.
            found = windows.emplace(key, Window{now, 0, 0, severity, formattedPrefix(prefix), kind}).first;
        }
        Window& window = found->second;
        // With perWindow at 3, messages one to three are written; the fourth raises suppressed
        // from 0 to 1 and wakes the flusher, and the fifth is only counted.
        if(window.written < limits.perWindow)
        {
            ++window.written;
            sink(lineStart(severity) + formattedPrefix(prefix) + oneLine(message, sourceLine) + "\n");
        }
        else if(window.suppressed++ == 0)
        {
            // The flusher may be waiting without a deadline. Later messages need no wake-up, since
            // they do not move the window's end.
            changed.notify_all();
        }
    }

private:
    // Ice's warnings and errors start as the node's reports do.
    static std::string lineStart(const char* severity) { return std::string("collab-node: Ice ") + severity + ": "; }

    struct Window
    {
        // Set by the first message and not moved by later ones, so a steady flood still gets a
        // summary each time a window ends.
        Clock::time_point start;
        int written;
        std::uint64_t suppressed;
        // Kept as a bare pointer, so it must outlive the window; the callers pass string literals.
        const char* severity;
        std::string prefix;
        std::string kind;
    };

    // Ends every window that has run its time, saying what each held back.
    void closeEnded(Clock::time_point now)
    {
        for(auto it = windows.begin(); it != windows.end();)
        {
            const Window& w = it->second;
            if(now - w.start < limits.window)
            {
                ++it;
                continue;
            }
            // A window that held nothing back goes without a word.
            if(w.suppressed > 0)
            {
                sink(lineStart(w.severity) + w.prefix + std::to_string(w.suppressed) + " more " + w.severity +
                     (w.suppressed == 1 ? "" : "s") + " like \"" + w.kind + "\" not written (at most " +
                     std::to_string(limits.perWindow) + " in " + std::to_string(limits.window.count()) + " ms)\n");
            }
            it = windows.erase(it);
        }
    }

    // Says the counts of windows that end while no message comes to close them.
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while(!stopping)
        {
            bool held = false;
            auto earliest = Clock::time_point::max();
            for(const auto& entry : windows)
            {
                if(entry.second.suppressed > 0)
                {
                    held = true;
                    earliest = std::min(earliest, entry.second.start + limits.window);
                }
            }
            // Only windows with something to report need a deadline; the others can stay until a
            // later pass removes them.
            if(held)
            {
                changed.wait_until(lock, earliest);
            }
            else
            {
                changed.wait(lock);
            }
            // Harmless after an early wake-up: windows still running are kept, and the loop works
            // out the deadline afresh.
            closeEnded(Clock::now());
        }
    }

    const FloodLogger::Sink sink;
    const FloodLogger::Limits limits;
    const FloodLogger::ReportedAlready reportedAlready;
    // A source file and line of Ice's build, as its exceptions print them.
    const std::regex sourceLine{R"((^|[\s(])[^\s:()]*\.(cpp|h|c|cc):[0-9]+: ?)"};
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Window> windows;
    bool stopping = false;
    std::thread flusher;
};

FloodLogger::FloodLogger(Sink sink, Limits limits, ReportedAlready reportedAlready)
    : FloodLogger(std::make_shared<FloodGate>(std::move(sink), limits, std::move(reportedAlready)), std::string())
{
}

FloodLogger::FloodLogger(std::shared_ptr<FloodGate> gate, std::string prefix)
    : gate(std::move(gate)), prefix(std::move(prefix))
{
}

void FloodLogger::print(const std::string& message)
{
    gate->pass(message + "\n");
}

void FloodLogger::trace(const std::string& category, const std::string& message)
{
    std::string text = "-- " + stamp() + " " + formattedPrefix(prefix);
    if(!category.empty())
    {
        text += category + ": ";
    }
    // Traces and prints skip the limits and go out in full.
    gate->pass(text + indented(message) + "\n");
}

void FloodLogger::warning(const std::string& message)
{
    // Only warnings are checked against what was already reported; errors go straight to the
    // limit.
    if(gate->leftOut(message))
    {
        return;
    }
    gate->limit("warning", prefix, message);
}

void FloodLogger::error(const std::string& message)
{
    gate->limit("error", prefix, message);
}

std::string FloodLogger::getPrefix()
{
    return prefix;
}

std::shared_ptr<Ice::Logger> FloodLogger::cloneWithPrefix(const std::string& newPrefix)
{
    // Hands on the same gate, so a clone adds to the same counts instead of getting an allowance
    // of its own.
    return std::shared_ptr<FloodLogger>(new FloodLogger(gate, newPrefix));
}

}
