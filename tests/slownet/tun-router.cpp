// Routes IPv4 packets between TUN devices, one device per test host, after a fixed delay
// and with a given loss rate: a slow network made in user space, for kernels without netem.
//
//   tun-router --delay-ms 25 --loss 0.01 --seed 1 --hosts 10.78.0.1=csl1,10.78.0.2=csl2
//
// It opens the devices, prints "ready" on standard output, and from then on writes every
// packet read from one device to the device of its destination address, --delay-ms later
// (one way), or drops it with probability --loss (seeded, so a run can be repeated). On
// SIGTERM or SIGINT it prints its counts and exits. The devices may be moved into other
// network namespaces once "ready" is printed: the open descriptors keep working.
//
// Lines on standard input change it while it runs:
//   set DELAY_MS LOSS    new delay and loss rate for the packets read from now on
//   counts               prints the counts so far

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

struct Options
{
    double delayMs = 0;
    double loss = 0;
    std::uint64_t seed = 1;
    std::size_t queueLimit = 100000;
    std::vector<std::pair<std::uint32_t, std::string>> hosts; // address (network order), device
};

struct Packet
{
    std::int64_t due; // CLOCK_MONOTONIC, ns
    int fd;
    std::vector<std::uint8_t> bytes;
};

struct Counts
{
    std::uint64_t forwarded = 0;
    std::uint64_t lost = 0;     // dropped by the loss rate
    std::uint64_t unknown = 0;  // not IPv4, or for an address that is no test host
    std::uint64_t overflow = 0; // the queue was full
    std::uint64_t failed = 0;   // the destination device refused the write
};

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr,
                 "tun-router: %s\n"
                 "usage: tun-router [--delay-ms MS] [--loss P] [--seed N] [--queue-limit N] "
                 "--hosts ADDR=DEV[,ADDR=DEV...]\n",
                 problem.c_str());
    std::exit(2);
}

double number(const char* text, const char* option)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if(end == text || *end != '\0')
    {
        usage(std::string("bad value for ") + option + ": " + text);
    }
    return value;
}

void addHosts(Options& options, const std::string& list)
{
    std::size_t begin = 0;
    while(begin <= list.size())
    {
        const std::size_t comma = std::min(list.find(',', begin), list.size());
        const std::string item = list.substr(begin, comma - begin);
        const std::size_t equals = item.find('=');
        in_addr address{};
        if(equals == std::string::npos || inet_pton(AF_INET, item.substr(0, equals).c_str(), &address) != 1 ||
           equals + 1 == item.size() || item.size() - equals - 1 >= IFNAMSIZ)
        {
            usage("bad host " + item + " (want IPV4=DEVICE)");
        }
        options.hosts.emplace_back(address.s_addr, item.substr(equals + 1));
        begin = comma + 1;
    }
}

Options parse(int argc, char* argv[])
{
    Options options;
    for(int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if(i + 1 == argc)
        {
            usage("missing value for " + option);
        }
        const char* value = argv[++i];
        if(option == "--delay-ms")
        {
            options.delayMs = number(value, "--delay-ms");
        }
        else if(option == "--loss")
        {
            options.loss = number(value, "--loss");
        }
        else if(option == "--seed")
        {
            options.seed = static_cast<std::uint64_t>(number(value, "--seed"));
        }
        else if(option == "--queue-limit")
        {
            options.queueLimit = static_cast<std::size_t>(number(value, "--queue-limit"));
        }
        else if(option == "--hosts")
        {
            addHosts(options, value);
        }
        else
        {
            usage("unknown option " + option);
        }
    }
    if(options.hosts.empty())
    {
        usage("no --hosts");
    }
    if(options.delayMs < 0 || options.loss < 0 || options.loss > 1)
    {
        usage("--delay-ms must be >= 0 and --loss within [0, 1]");
    }
    return options;
}

std::int64_t nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int openTun(const std::string& name)
{
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if(fd < 0)
    {
        throw std::runtime_error(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if(ioctl(fd, TUNSETIFF, &request) < 0)
    {
        const int error = errno;
        close(fd);
        throw std::runtime_error("cannot make TUN device " + name + ": " + std::strerror(error));
    }
    return fd;
}

class Router
{
public:
    Router(const Options& options)
        : _delayNs(static_cast<std::int64_t>(options.delayMs * 1e6)), _loss(options.loss),
          _queueLimit(options.queueLimit), _random(options.seed)
    {
        for(const auto& [address, name] : options.hosts)
        {
            const int fd = openTun(name);
            _devices.push_back(fd);
            _routes[address] = fd;
        }
    }

    ~Router()
    {
        for(int fd : _devices)
        {
            close(fd);
        }
    }

    // Runs until one of the signals in mask arrives.
    void run(const sigset_t& mask)
    {
        const int signals = signalfd(-1, &mask, SFD_CLOEXEC);
        const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        const int events = epoll_create1(EPOLL_CLOEXEC);
        if(signals < 0 || timer < 0 || events < 0)
        {
            throw std::runtime_error(std::string("cannot set up the event loop: ") + std::strerror(errno));
        }
        watch(events, signals);
        watch(events, timer);
        // Standard input may be a file or /dev/null, which epoll refuses: then no commands.
        epoll_event input{};
        input.events = EPOLLIN;
        input.data.fd = STDIN_FILENO;
        epoll_ctl(events, EPOLL_CTL_ADD, STDIN_FILENO, &input);
        for(int fd : _devices)
        {
            watch(events, fd);
        }
        std::printf("ready %zu devices\n", _devices.size());
        std::fflush(stdout);

        std::vector<epoll_event> ready(_devices.size() + 2);
        for(;;)
        {
            const int count = epoll_wait(events, ready.data(), static_cast<int>(ready.size()), -1);
            if(count < 0 && errno != EINTR)
            {
                throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
            }
            for(int i = 0; i < count; ++i)
            {
                const int fd = ready[i].data.fd;
                if(fd == signals)
                {
                    return;
                }
                if(fd == timer)
                {
                    std::uint64_t expirations;
                    while(read(timer, &expirations, sizeof expirations) > 0)
                    {
                    }
                }
                else if(fd == STDIN_FILENO)
                {
                    if(!command())
                    {
                        epoll_ctl(events, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
                    }
                }
                else
                {
                    readFrom(fd);
                }
            }
            sendDue();
            arm(timer);
        }
    }

    void printCounts() const
    {
        const Counts& c = _counts;
        std::printf("forwarded %llu dropped %llu lost %llu unknown %llu overflow %llu failed %llu\n",
                    static_cast<unsigned long long>(c.forwarded),
                    static_cast<unsigned long long>(c.lost + c.unknown + c.overflow + c.failed),
                    static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.unknown),
                    static_cast<unsigned long long>(c.overflow), static_cast<unsigned long long>(c.failed));
        std::fflush(stdout);
    }

private:
    // Handles what arrived on standard input; false once it is closed.
    bool command()
    {
        const ssize_t size = read(STDIN_FILENO, _buffer, sizeof _buffer);
        if(size <= 0)
        {
            return size < 0 && (errno == EAGAIN || errno == EINTR);
        }
        _input.append(reinterpret_cast<const char*>(_buffer), static_cast<std::size_t>(size));
        for(std::size_t end; (end = _input.find('\n')) != std::string::npos; _input.erase(0, end + 1))
        {
            const std::string line = _input.substr(0, end);
            double delayMs = 0;
            double loss = 0;
            if(line == "counts")
            {
                printCounts();
            }
            else if(std::sscanf(line.c_str(), "set %lf %lf", &delayMs, &loss) == 2 && delayMs >= 0 && loss >= 0 &&
                    loss <= 1)
            {
                _delayNs = static_cast<std::int64_t>(delayMs * 1e6);
                _loss = loss;
                std::printf("set %g %g\n", delayMs, loss);
                std::fflush(stdout);
            }
            else
            {
                std::fprintf(stderr, "tun-router: unknown command: %s\n", line.c_str());
            }
        }
        return true;
    }

    static void watch(int events, int fd)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if(epoll_ctl(events, EPOLL_CTL_ADD, fd, &event) < 0)
        {
            throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
        }
    }

    // Reads what the device holds, a bounded number of packets so that no device starves
    // the others.
    void readFrom(int fd)
    {
        for(int i = 0; i < 512; ++i)
        {
            const ssize_t size = read(fd, _buffer, sizeof _buffer);
            if(size <= 0)
            {
                return;
            }
            accept(_buffer, static_cast<std::size_t>(size));
        }
    }

    void accept(const std::uint8_t* bytes, std::size_t size)
    {
        if(size < 20 || (bytes[0] >> 4) != 4)
        {
            ++_counts.unknown;
            return;
        }
        std::uint32_t destination;
        std::memcpy(&destination, bytes + 16, sizeof destination);
        const auto route = _routes.find(destination);
        if(route == _routes.end())
        {
            ++_counts.unknown;
            return;
        }
        if(_loss > 0 && uniform() < _loss)
        {
            ++_counts.lost;
            return;
        }
        if(_queue.size() >= _queueLimit)
        {
            ++_counts.overflow;
            return;
        }
        // Every packet waits the same time, so due times grow in arrival order and the
        // queue stays sorted by them; after the delay was lowered, a packet waits for
        // those before it, so no packet overtakes another.
        std::int64_t due = nowNs() + _delayNs;
        if(!_queue.empty())
        {
            due = std::max(due, _queue.back().due);
        }
        _queue.push_back(Packet{due, route->second, std::vector<std::uint8_t>(bytes, bytes + size)});
    }

    double uniform() { return static_cast<double>(_random() >> 11) * 0x1.0p-53; }

    void sendDue()
    {
        const std::int64_t now = nowNs();
        while(!_queue.empty() && _queue.front().due <= now)
        {
            const Packet& packet = _queue.front();
            if(write(packet.fd, packet.bytes.data(), packet.bytes.size()) == static_cast<ssize_t>(packet.bytes.size()))
            {
                ++_counts.forwarded;
            }
            else
            {
                ++_counts.failed;
            }
            _queue.pop_front();
        }
    }

    void arm(int timer)
    {
        itimerspec when{};
        if(!_queue.empty())
        {
            const std::int64_t due = _queue.front().due;
            when.it_value.tv_sec = due / 1000000000;
            when.it_value.tv_nsec = due % 1000000000;
        }
        // A zero value disarms the timer when nothing waits.
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    std::int64_t _delayNs;
    double _loss;
    const std::size_t _queueLimit;
    std::mt19937_64 _random;
    std::vector<int> _devices;
    std::map<std::uint32_t, int> _routes;
    std::deque<Packet> _queue;
    std::string _input;
    Counts _counts;
    std::uint8_t _buffer[65536];
};

}

int main(int argc, char* argv[])
{
    const Options options = parse(argc, argv);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    try
    {
        Router router(options);
        router.run(mask);
        router.printCounts();
    }
    catch(const std::exception& ex)
    {
        std::fprintf(stderr, "tun-router: %s\n", ex.what());
        return 1;
    }
    return 0;
}
