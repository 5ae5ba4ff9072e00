// Whole lines to streams that refuse them, the bounded report queue, and Ice's flood-collapsing logger.

#include "FloodLogger.h"
#include "LineOutput.h"
#include "OrderedOutput.h"
#include "ReportQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <regex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

// A pipe of one page, its write end non-blocking when asked.
struct SmallPipe
{
    int readEnd = -1;
    int writeEnd = -1;

    explicit SmallPipe(bool nonBlocking)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
        EXPECT_GT(fcntl(writeEnd, F_SETPIPE_SZ, 4096), 0);
        if(nonBlocking)
        {
            fcntl(writeEnd, F_SETFL, fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
        }
    }

    ~SmallPipe()
    {
        closeRead();
        if(writeEnd >= 0)
        {
            close(writeEnd);
        }
    }

    void closeRead()
    {
        if(readEnd >= 0)
        {
            close(readEnd);
            readEnd = -1;
        }
    }

    // Everything in the pipe now.
    std::string drain()
    {
        fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) | O_NONBLOCK);
        std::string out;
        char buffer[8192];
        for(;;)
        {
            const ssize_t n = read(readEnd, buffer, sizeof buffer);
            if(n <= 0)
            {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
};

struct Reports
{
    std::mutex mutex;
    std::vector<std::string> lines;

    // Writes through out, keeping the report it returns, if any.
    void write(collab::LineOutput& out, const std::string& line)
    {
        const std::string report = out.write(line);
        if(!report.empty())
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(report);
        }
    }

    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for(std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    {
        out.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the stream ends inside a line";
    return out;
}

// Writes whole copies of text into a blocking pipe until it holds no more; returns how many.
int fillPipe(int writeEnd, const std::string& text)
{
    const int flags = fcntl(writeEnd, F_GETFL);
    fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    int copies = 0;
    // A write of fewer than PIPE_BUF bytes goes in whole or not at all.
    while(::write(writeEnd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && copies < 100000)
    {
        ++copies;
    }
    fcntl(writeEnd, F_SETFL, flags);
    return copies;
}

std::string repeated(const std::string& text, int copies)
{
    std::string all;
    for(int i = 0; i < copies; ++i)
    {
        all += text;
    }
    return all;
}

std::string numbered(int i)
{
    return "Received int " + std::to_string(i) + " from 2\n";
}

TEST(LineOutput, ANonBlockingPipeThatIsFullLosesWholeLinesAndTheLossIsReportedOnceWhenItTakesLinesAgain)
{
    SmallPipe pipe(true);
    Reports reports;
    collab::LineOutput out(pipe.writeEnd, "standard output");
    int next = 0;
    while(out.linesLost() == 0 && next < 10000)
    {
        reports.write(out, numbered(next++));
    }
    ASSERT_EQ(out.linesLost(), 1u);
    for(int i = 0; i < 9; ++i)
    {
        reports.write(out, numbered(next++));
    }
    EXPECT_EQ(out.linesLost(), 10u);
    EXPECT_TRUE(reports.taken().empty()) << "nothing is said while the stream refuses";

    const auto before = splitLines(pipe.drain());
    reports.write(out, numbered(next));
    reports.write(out, numbered(next + 1));
    const auto after = splitLines(pipe.drain());

    ASSERT_EQ(before.size(), static_cast<std::size_t>(next - 10));
    for(std::size_t i = 0; i < before.size(); ++i)
    {
        EXPECT_EQ(before[i] + "\n", numbered(static_cast<int>(i)));
    }
    EXPECT_EQ(after, (std::vector<std::string>{"Received int " + std::to_string(next) + " from 2",
                                               "Received int " + std::to_string(next + 1) + " from 2"}));
    EXPECT_EQ(reports.taken(),
              (std::vector<std::string>{"collab-node: standard output refused 10 lines (Resource temporarily "
                                        "unavailable); it takes lines again\n"}));

    // A second episode is reported on its own, in the singular for one line.
    while(out.linesLost() == 10 && next < 20000)
    {
        reports.write(out, numbered(next++));
    }
    pipe.drain();
    reports.write(out, "x\n");
    ASSERT_EQ(reports.taken().size(), 2u);
    EXPECT_EQ(reports.taken()[1], "collab-node: standard output refused 1 line (Resource temporarily unavailable); "
                                  "it takes lines again\n");
}

TEST(LineOutput, ALineCutShortIsFinishedBeforeTheNextOneStarts)
{
    SmallPipe pipe(true);
    Reports reports;
    collab::LineOutput out(pipe.writeEnd, "standard output");
    const std::string longLine = "Received string " + std::string(6000, 'a') + " from 2\n";
    reports.write(out, longLine); // the pipe takes one page of it
    reports.write(out, "refused\n");
    EXPECT_EQ(out.linesLost(), 1u);
    std::string seen = pipe.drain();
    EXPECT_EQ(seen, longLine.substr(0, 4096));
    reports.write(out, "after\n");
    seen += pipe.drain();
    EXPECT_EQ(seen, longLine + "after\n");
    EXPECT_EQ(reports.taken().size(), 1u);
}

TEST(LineOutput, AReaderThatWentAwayCostsItsLinesOnly)
{
    std::signal(SIGPIPE, SIG_IGN);
    SmallPipe pipe(false);
    Reports reports;
    collab::LineOutput out(pipe.writeEnd, "standard output");
    reports.write(out, "one\n");
    EXPECT_EQ(pipe.drain(), "one\n");
    pipe.closeRead();
    for(int i = 0; i < 100; ++i)
    {
        reports.write(out, numbered(i));
    }
    EXPECT_EQ(out.linesLost(), 100u);
    EXPECT_TRUE(reports.taken().empty());
}

TEST(ReportQueue, AStreamThatNobodyReadsNeverHoldsUpTheCallerAndDroppedLinesAreCounted)
{
    SmallPipe pipe(false); // blocking: the writer thread waits in write(2) once the page is full
    int pushed = 0;
    std::vector<std::string> sent;
    {
        collab::ReportQueue queue(pipe.writeEnd, "standard error", 2000);
        // Pushes until the pipe is full and the writer waits in write(2), then as much again.
        auto pushing = std::async(std::launch::async,
                                  [&]
                                  {
                                      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                      int inPipe = 0;
                                      while(inPipe < 4096 - 64 && std::chrono::steady_clock::now() < until)
                                      {
                                          for(int i = 0; i < 100; ++i)
                                          {
                                              queue.push(numbered(pushed++));
                                          }
                                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          ioctl(pipe.readEnd, FIONREAD, &inPipe);
                                      }
                                      for(int i = 0; i < 1000; ++i)
                                      {
                                          queue.push(numbered(pushed++));
                                      }
                                  });
        ASSERT_EQ(pushing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "push waited";
        EXPECT_FALSE(queue.drain(std::chrono::milliseconds(100))) << "the stream has no reader yet";

        std::string read;
        auto reading = std::async(std::launch::async,
                                  [&]
                                  {
                                      char buffer[4096];
                                      for(ssize_t n; (n = ::read(pipe.readEnd, buffer, sizeof buffer)) > 0;)
                                      {
                                          read.append(buffer, static_cast<std::size_t>(n));
                                      }
                                  });
        EXPECT_TRUE(queue.drain(std::chrono::seconds(20)));
        queue.push("last\n");
        EXPECT_TRUE(queue.drain(std::chrono::seconds(20)));
        // The queue goes first; closing the write end ends the reader.
        close(pipe.writeEnd);
        pipe.writeEnd = -1;
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        sent = splitLines(read);
    }
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.back(), "last");
    sent.pop_back();
    // Lines go out in order; each run of dropped lines is said where room came back.
    const std::regex note("collab-node: standard error was not taking lines; ([0-9]+) lines? of reports dropped");
    int dropped = 0, delivered = 0, notes = 0, previous = -1;
    for(const auto& line : sent)
    {
        std::smatch match;
        if(std::regex_match(line, match, note))
        {
            dropped += std::stoi(match[1]);
            ++notes;
            continue;
        }
        const int value = std::stoi(line.substr(std::string("Received int ").size()));
        EXPECT_GT(value, previous) << line;
        EXPECT_EQ(line + "\n", numbered(value));
        previous = value;
        ++delivered;
    }
    EXPECT_GE(notes, 1);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(delivered + dropped, pushed);
}

TEST(OrderedOutput, QueuedLinesWaitForAFullStreamOnlyPastTheirBoundAndEveryLineKeepsItsTurn)
{
    using namespace std::chrono_literals;
    SmallPipe pipe(false); // blocking: the writer thread waits in write(2) once the page is full
    std::mutex reportMutex;
    std::vector<std::string> reports;
    std::string read;
    int given = 0;
    int fillers = 0;
    const std::string filler = "filler\n";
    {
        collab::OrderedOutput out(pipe.writeEnd, "standard output", 1000,
                                  [&](const std::string& report)
                                  {
                                      std::lock_guard<std::mutex> lock(reportMutex);
                                      reports.push_back(report);
                                  });
        // The stream is full before the first line, so the writer thread waits in write(2) with
        // that line and every later one stays queued, however late that thread runs.
        fillers = fillPipe(pipe.writeEnd, filler);
        ASSERT_GT(fillers, 0);
        out.queue(numbered(given++));
        // Lines up to the bound are queued without waiting.
        auto withinBound = std::async(std::launch::async,
                                      [&]
                                      {
                                          for(int i = 0; i < 30; ++i)
                                          {
                                              out.queue(numbered(given + i));
                                          }
                                      });
        ASSERT_EQ(withinBound.wait_for(10s), std::future_status::ready) << "a queued line waited";
        given += 30;
        // A written line waits for its turn and the stream, and so do queued lines past the bound.
        auto writing = std::async(std::launch::async, [&] { EXPECT_EQ(out.write("written\n"), ""); });
        const int pastFrom = given;
        auto pastBound = std::async(std::launch::async,
                                    [&]
                                    {
                                        for(int i = 0; i < 100; ++i)
                                        {
                                            out.queue(numbered(pastFrom + i));
                                        }
                                    });
        EXPECT_EQ(pastBound.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(writing.wait_for(1ms), std::future_status::timeout);
        EXPECT_FALSE(out.drain(1ms));

        auto reading = std::async(std::launch::async,
                                  [&]
                                  {
                                      char buffer[4096];
                                      for(ssize_t n; (n = ::read(pipe.readEnd, buffer, sizeof buffer)) > 0;)
                                      {
                                          read.append(buffer, static_cast<std::size_t>(n));
                                      }
                                  });
        ASSERT_EQ(pastBound.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(writing.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(out.drain(20s));
        close(pipe.writeEnd);
        pipe.writeEnd = -1;
        ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
    }
    ASSERT_EQ(read.compare(0, fillers * filler.size(), repeated(filler, fillers)), 0);
    const auto lines = splitLines(read.substr(fillers * filler.size()));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(given + 100 + 1));
    // Each line whole and in the order given: the written one after every line queued before it.
    const auto at = std::find(lines.begin(), lines.end(), "written") - lines.begin();
    EXPECT_GE(at, given);
    int expected = 0;
    for(std::size_t i = 0; i < lines.size(); ++i)
    {
        if(static_cast<long>(i) != at)
        {
            EXPECT_EQ(lines[i] + "\n", numbered(expected++)) << i;
        }
    }
    EXPECT_TRUE(reports.empty()) << "a blocking stream loses nothing";
}

struct Captured
{
    std::mutex mutex;
    std::vector<std::string> lines;

    collab::FloodLogger::Sink sink()
    {
        return [this](const std::string& line)
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }

    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

int countMatching(const std::vector<std::string>& lines, const std::string& pattern)
{
    const std::regex re(pattern);
    int n = 0;
    for(const auto& line : lines)
    {
        n += std::regex_match(line, re) ? 1 : 0;
    }
    return n;
}

const std::string date = R"([^ ]+ [0-9:.]+)";

TEST(FloodLogger, EachKindOfWarningAndErrorHasItsOwnAllowanceInIcesFormat)
{
    Captured captured;
    auto logger = std::make_shared<collab::FloodLogger>(captured.sink(),
                                                        collab::FloodLogger::Limits{3, std::chrono::minutes(5), 3});
    for(int i = 0; i < 100; ++i)
    {
        logger->warning("dispatch exception: ../src/Ice/Incoming.cpp:" + std::to_string(i) +
                        ": unknown\nidentity: contact\n"
                        "operation: receiveInt");
        logger->warning("connection exception:\nread failed " + std::to_string(i));
        logger->error("dispatch exception: " + std::to_string(i));
    }
    const auto lines = captured.taken();
    ASSERT_EQ(lines.size(), 9u);
    // One line each, without the source file and line of Ice's build.
    EXPECT_EQ(countMatching(lines, "collab-node: Ice warning: dispatch exception: unknown; identity: "
                                   "contact; operation: receiveInt\n"),
              3);
    EXPECT_EQ(countMatching(lines, "collab-node: Ice warning: connection exception: read failed [0-2]\n"), 3);
    EXPECT_EQ(countMatching(lines, "collab-node: Ice error: dispatch exception: [0-2]\n"), 3);

    // Kinds beyond the tracked number share one allowance, so varying messages gain nothing.
    for(int i = 0; i < 50; ++i)
    {
        logger->warning("varying " + std::to_string(i) + ": x");
    }
    EXPECT_EQ(captured.taken().size(), 12u);
}

TEST(FloodLogger, TheNumberHeldBackIsSaidOnceTheWindowEndsEvenWhenNothingFollows)
{
    Captured captured;
    constexpr int sent = 500;
    {
        auto logger = std::make_shared<collab::FloodLogger>(
            captured.sink(), collab::FloodLogger::Limits{4, std::chrono::milliseconds(300), 32});
        for(int i = 0; i < sent; ++i)
        {
            logger->warning("dispatch exception: " + std::to_string(i));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while(countMatching(captured.taken(), ".* more warnings? like .*\n") == 0 &&
              std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700)); // every window has ended by now
    }
    const std::regex summary(
        R"(collab-node: Ice warning: ([0-9]+) more warnings? like "dispatch exception" not written \(at most 4 in 300 ms\)
)");
    int written = 0, held = 0, summaries = 0;
    for(const auto& line : captured.taken())
    {
        std::smatch match;
        if(std::regex_match(line, match, summary))
        {
            held += std::stoi(match[1]);
            ++summaries;
        }
        else
        {
            EXPECT_EQ(countMatching({line}, "collab-node: Ice warning: dispatch exception: [0-9]+\n"), 1) << line;
            ++written;
        }
    }
    EXPECT_GE(summaries, 1);
    EXPECT_LE(written, 4 * summaries + 4);
    EXPECT_EQ(written + held, sent) << "every warning is written or counted";
}

TEST(FloodLogger, TracesAndPrintsPassUnlimitedAndClonesKeepTheirPrefix)
{
    Captured captured;
    auto logger = std::make_shared<collab::FloodLogger>(captured.sink(),
                                                        collab::FloodLogger::Limits{1, std::chrono::minutes(5), 32});
    for(int i = 0; i < 50; ++i)
    {
        logger->trace("Network", "accepted tcp connection\nlocal address = 127.0.0.1:" + std::to_string(i));
        logger->print("printed " + std::to_string(i));
    }
    auto named = logger->cloneWithPrefix("node");
    EXPECT_EQ(named->getPrefix(), "node");
    named->warning("a: b");
    named->warning("a: c");
    const auto lines = captured.taken();
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(countMatching(lines, "-- " + date +
                                       " Network: accepted tcp connection\n   local address = "
                                       "127.0.0.1:[0-9]+\n"),
              50);
    EXPECT_EQ(countMatching(lines, "printed [0-9]+\n"), 50);
    EXPECT_EQ(countMatching(lines, "collab-node: Ice warning: node: a: b\n"), 1);
}

}
