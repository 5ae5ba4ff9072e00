// What one send costs: the layer's broadcast against plain Ice making the same twoway calls,
// one after another and all at once; a burst against the number of contacts; and what the
// printed line of a received value adds to its dispatch. Every contact is a bench-peer
// process on loopback. Each benchmark also reports the whole process's CPU per iteration.
#include "Broadcast.h"
#include "NodeProperties.h"
#include "PeerProcesses.h"
#include "SilentContact.h"
#include "StandaloneContact.h"

#include <Ice/Ice.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

using Proxies = std::vector<mirvek::net::ContactPrxPtr>;

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs body once per iteration and adds the process's CPU per iteration (all threads,
// Ice's included) and the share of one core that the process used meanwhile.
template <typename Body> void measured(benchmark::State& state, Body body)
{
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for(auto _ : state)
    {
        body();
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    state.counters["process_cpu_us"] = benchmark::Counter(cpu * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["core_share"] = wall > 0 ? cpu / wall : 0;
}

// The layer's own call on one contact, as CollabLayer::sendInt and sendDouble make it.
void intCall(const mirvek::net::ContactPrxPtr& contact, collab::CallSucceeded ok, collab::CallFailed failed,
             collab::CallSent sent)
{
    contact->receiveIntAsync(1, 1, 0, std::move(ok), std::move(failed), std::move(sent));
}

void doubleCall(const mirvek::net::ContactPrxPtr& contact, collab::CallSucceeded ok, collab::CallFailed failed,
                collab::CallSent sent)
{
    contact->receiveDoubleAsync(1.0, 1, 0, std::move(ok), std::move(failed), std::move(sent));
}

// A broadcast returns once its calls are started; waiting until they have all ended makes a
// layer send comparable with the plain-Ice programs, which wait for their replies. All of them
// wait the same way, without a time bound: a bounded wait costs the waiting thread a kernel
// timer each time, which is the harness's cost, not the send's.
void waitForCalls(collab::ContactList& list)
{
    list.ends().calls.waitIdle();
}

void layerSend(collab::ContactList& list)
{
    collab::broadcast(list, intCall);
    waitForCalls(list);
}

std::shared_ptr<collab::ContactList> listOf(const Proxies& proxies)
{
    auto list =
        std::make_shared<collab::ContactList>([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    for(const auto& proxy : proxies)
    {
        list->append(proxy);
    }
    return list;
}

void iceSequential(const Proxies& proxies, bool asDouble)
{
    for(const auto& proxy : proxies)
    {
        if(asDouble)
        {
            proxy->receiveDouble(1.0, 1, 0);
        }
        else
        {
            proxy->receiveInt(1, 1, 0);
        }
    }
}

void iceAsync(const Proxies& proxies)
{
    std::vector<std::future<void>> replies;
    replies.reserve(proxies.size());
    for(const auto& proxy : proxies)
    {
        replies.push_back(proxy->receiveIntAsync(1, 1, 0));
    }
    for(auto& reply : replies)
    {
        reply.get();
    }
}

// Plain Ice with completion callbacks, the form the layer uses, waiting on one counter.
void iceAsyncCallbacks(const Proxies& proxies)
{
    std::mutex mutex;
    std::condition_variable allDone;
    std::size_t pending = proxies.size();
    auto done = [&]
    {
        std::lock_guard<std::mutex> lock(mutex);
        if(--pending == 0)
        {
            allDone.notify_one();
        }
    };
    for(const auto& proxy : proxies)
    {
        proxy->receiveIntAsync(1, 1, 0, done, [&](std::exception_ptr) { done(); });
    }
    std::unique_lock<std::mutex> lock(mutex);
    allDone.wait(lock, [&] { return pending == 0; });
}

// One send of an int to every contact, four ways.
void registerSend(const std::string& group, const Proxies& proxies)
{
    const std::string n = "/contacts:" + std::to_string(proxies.size());
    auto list = listOf(proxies);
    benchmark::RegisterBenchmark((group + "/layer_broadcast" + n).c_str(),
                                 [list](benchmark::State& s) { measured(s, [&] { layerSend(*list); }); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((group + "/ice_sequential" + n).c_str(), [proxies](benchmark::State& s)
                                 { measured(s, [&] { iceSequential(proxies, false); }); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((group + "/ice_async" + n).c_str(),
                                 [proxies](benchmark::State& s) { measured(s, [&] { iceAsync(proxies); }); })
        ->UseRealTime();
    benchmark::RegisterBenchmark((group + "/ice_async_callbacks" + n).c_str(),
                                 [proxies](benchmark::State& s) { measured(s, [&] { iceAsyncCallbacks(proxies); }); })
        ->UseRealTime();
}

// The four ways taken in turn within each iteration, the order rotating, so that a change of
// the machine's load during the run falls on all of them alike; reports each way's mean time
// and the layer's time over the better of the two plain-Ice programs.
void registerPaired(const Proxies& proxies)
{
    const std::string n = "/contacts:" + std::to_string(proxies.size());
    auto list = listOf(proxies);
    benchmark::RegisterBenchmark(
        ("send_paired" + n).c_str(),
        [list, proxies](benchmark::State& state)
        {
            const std::vector<std::function<void()>> ways = {
                [&] { layerSend(*list); }, [&] { iceSequential(proxies, false); }, [&] { iceAsync(proxies); },
                [&] { iceAsyncCallbacks(proxies); }};
            std::vector<double> seconds(ways.size(), 0.0);
            std::vector<double> cpu(ways.size(), 0.0);
            std::size_t turn = 0;
            for(auto _ : state)
            {
                for(std::size_t k = 0; k < ways.size(); ++k)
                {
                    const std::size_t way = (k + turn) % ways.size();
                    const double cpuStart = processCpuSeconds();
                    const auto start = std::chrono::steady_clock::now();
                    ways[way]();
                    seconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    cpu[way] += processCpuSeconds() - cpuStart;
                }
                ++turn;
            }
            const double iterations = static_cast<double>(state.iterations());
            state.counters["layer_us"] = 1e6 * seconds[0] / iterations;
            state.counters["ice_sequential_us"] = 1e6 * seconds[1] / iterations;
            state.counters["ice_async_us"] = 1e6 * seconds[2] / iterations;
            state.counters["ice_async_callbacks_us"] = 1e6 * seconds[3] / iterations;
            state.counters["layer_over_better_plain"] = seconds[0] / std::min(seconds[1], seconds[2]);
            state.counters["layer_over_callbacks"] = seconds[0] / seconds[3];
            // The process's CPU (all threads) during each way: the replies' dispatch on Ice's
            // client pool ends before the way returns, so it falls on the way that made the calls.
            state.counters["layer_cpu_us"] = 1e6 * cpu[0] / iterations;
            state.counters["ice_sequential_cpu_us"] = 1e6 * cpu[1] / iterations;
            state.counters["ice_async_cpu_us"] = 1e6 * cpu[2] / iterations;
            state.counters["ice_async_callbacks_cpu_us"] = 1e6 * cpu[3] / iterations;
            state.counters["layer_cpu_over_plain_at_once"] = cpu[0] / std::min(cpu[2], cpu[3]);
        })
        ->UseRealTime();
}

// The driver's burst, ten times a double then an int, through the layer as the node sends it:
// all twenty sends started, then waiting until every call has ended.
void layerBurst(collab::ContactList& list)
{
    for(int i = 0; i < 10; ++i)
    {
        collab::broadcast(list, doubleCall);
        collab::broadcast(list, intCall);
    }
    waitForCalls(list);
}

// The same burst in plain Ice: every call started at once, then waiting for every future.
void iceAsyncBurst(const Proxies& proxies)
{
    std::vector<std::future<void>> replies;
    replies.reserve(20 * proxies.size());
    for(int i = 0; i < 10; ++i)
    {
        for(const auto& proxy : proxies)
        {
            replies.push_back(proxy->receiveDoubleAsync(1.0, 1, 0));
        }
        for(const auto& proxy : proxies)
        {
            replies.push_back(proxy->receiveIntAsync(1, 1, 0));
        }
    }
    for(auto& reply : replies)
    {
        reply.get();
    }
}

void iceSequentialBurst(const Proxies& proxies)
{
    for(int i = 0; i < 10; ++i)
    {
        iceSequential(proxies, true);
        iceSequential(proxies, false);
    }
}

// The burst three ways, each a benchmark of its own.
void registerBurst(const Proxies& proxies)
{
    const std::string n = "/contacts:" + std::to_string(proxies.size());
    auto list = listOf(proxies);
    benchmark::RegisterBenchmark(("burst/layer_broadcast" + n).c_str(),
                                 [list](benchmark::State& s) { measured(s, [&] { layerBurst(*list); }); })
        ->UseRealTime();
    benchmark::RegisterBenchmark(("burst/ice_async" + n).c_str(),
                                 [proxies](benchmark::State& s) { measured(s, [&] { iceAsyncBurst(proxies); }); })
        ->UseRealTime();
    benchmark::RegisterBenchmark(("burst/ice_sequential" + n).c_str(),
                                 [proxies](benchmark::State& s) { measured(s, [&] { iceSequentialBurst(proxies); }); })
        ->UseRealTime();
}

// The layer's burst and plain Ice's with every call at once, taken in turn within each
// iteration (the order alternating), with the time and the process's CPU of each.
void registerBurstPaired(const Proxies& proxies)
{
    const std::string n = "/contacts:" + std::to_string(proxies.size());
    auto list = listOf(proxies);
    benchmark::RegisterBenchmark(
        ("burst_paired" + n).c_str(),
        [list, proxies](benchmark::State& state)
        {
            const std::vector<std::function<void()>> ways = {[&] { layerBurst(*list); },
                                                             [&] { iceAsyncBurst(proxies); }};
            std::vector<double> seconds(ways.size(), 0.0);
            std::vector<double> cpu(ways.size(), 0.0);
            std::size_t turn = 0;
            for(auto _ : state)
            {
                for(std::size_t k = 0; k < ways.size(); ++k)
                {
                    const std::size_t way = (k + turn) % ways.size();
                    const double cpuStart = processCpuSeconds();
                    const auto start = std::chrono::steady_clock::now();
                    ways[way]();
                    seconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    cpu[way] += processCpuSeconds() - cpuStart;
                }
                ++turn;
            }
            const double iterations = static_cast<double>(state.iterations());
            state.counters["layer_ms"] = 1e3 * seconds[0] / iterations;
            state.counters["ice_async_ms"] = 1e3 * seconds[1] / iterations;
            state.counters["layer_cpu_ms"] = 1e3 * cpu[0] / iterations;
            state.counters["ice_async_cpu_ms"] = 1e3 * cpu[1] / iterations;
            state.counters["layer_over_plain"] = seconds[0] / seconds[1];
            state.counters["layer_cpu_over_plain"] = cpu[0] / cpu[1];
        })
        ->UseRealTime();
}

// Sends this process's standard output to /dev/null while it lives.
class StdoutToNull
{
public:
    StdoutToNull()
    {
        std::cout.flush();
        _saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~StdoutToNull()
    {
        std::cout.flush();
        dup2(_saved, STDOUT_FILENO);
        close(_saved);
    }

private:
    int _saved = -1;
};

// Calls the servant's receiveInt as the dispatch does, through the base class, hidden from
// the optimiser so that the call is made in full every time.
void dispatchDirectly(benchmark::State& state, mirvek::net::Contact& servant)
{
    const Ice::Current current{};
    measured(state,
             [&]
             {
                 auto* target = &servant;
                 benchmark::DoNotOptimize(target);
                 target->receiveInt(1, 1, 2, current);
                 benchmark::ClobberMemory();
             });
}

// The cost of the line: the node's servant against one that prints nothing, called directly
// and through a twoway call to another process.
void registerReceive(const mirvek::net::ContactPrxPtr& printing, const mirvek::net::ContactPrxPtr& silent)
{
    benchmark::RegisterBenchmark("receive/direct_dispatch/node_servant",
                                 [](benchmark::State& s)
                                 {
                                     StdoutToNull quiet;
                                     collab::StandaloneContact servant;
                                     dispatchDirectly(s, servant);
                                 });
    benchmark::RegisterBenchmark("receive/direct_dispatch/silent_servant",
                                 [](benchmark::State& s)
                                 {
                                     collab::SilentContact servant;
                                     dispatchDirectly(s, servant);
                                 });
    benchmark::RegisterBenchmark("receive/twoway_call/node_servant", [printing](benchmark::State& s)
                                 { measured(s, [&] { printing->receiveInt(1, 1, 2); }); })
        ->UseRealTime();
    benchmark::RegisterBenchmark("receive/twoway_call/silent_servant",
                                 [silent](benchmark::State& s) { measured(s, [&] { silent->receiveInt(1, 1, 2); }); })
        ->UseRealTime();
}

Proxies connect(const std::shared_ptr<Ice::Communicator>& communicator, const std::vector<std::string>& texts)
{
    Proxies proxies;
    for(const auto& text : texts)
    {
        auto proxy = Ice::uncheckedCast<mirvek::net::ContactPrx>(communicator->stringToProxy(text));
        proxy->ice_ping(); // opens the connection before any timing
        proxies.push_back(proxy);
    }
    return proxies;
}

Proxies firstOf(const Proxies& proxies, std::size_t n)
{
    return Proxies(proxies.begin(), proxies.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string peerBinary()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    return self.substr(0, self.rfind('/') + 1) + "bench-peer";
}

}

int main(int argc, char* argv[])
{
    benchmark::Initialize(&argc, argv);
    if(benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    try
    {
        Ice::InitializationData init;
        init.properties = collab::nodeDefaultProperties();
        Ice::CommunicatorHolder holder(init);
        const auto communicator = holder.communicator();

        const std::string binary = peerBinary();
        collab::PeerProcesses silentPeers(binary, 100, "silent");
        collab::PeerProcesses slowPeers(binary, 10, "silent", 5);
        collab::PeerProcesses slowestPeer(binary, 1, "silent", 20);
        collab::PeerProcesses printingPeer(binary, 1, "printing");

        const auto silent = connect(communicator, silentPeers.proxies());
        const auto slow = connect(communicator, slowPeers.proxies());
        const auto slowest = connect(communicator, slowestPeer.proxies());
        const auto printing = connect(communicator, printingPeer.proxies());

        for(std::size_t n : {1, 10, 100})
        {
            registerSend("send", firstOf(silent, n));
            registerPaired(firstOf(silent, n));
        }
        registerSend("send_all_slow_5ms", slow);
        auto oneSlow = firstOf(silent, 9);
        oneSlow.insert(oneSlow.begin(), slowest.front());
        registerSend("send_one_slow_20ms", oneSlow);
        for(std::size_t n : {1, 2, 3, 5, 10, 20, 30, 50, 100})
        {
            registerBurst(firstOf(silent, n));
        }
        for(std::size_t n : {10, 100})
        {
            registerBurstPaired(firstOf(silent, n));
        }
        registerReceive(printing.front(), silent.front());

        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    catch(const std::exception& ex)
    {
        std::cerr << "send_bench: " << ex.what() << std::endl;
        return 1;
    }
    return 0;
}
