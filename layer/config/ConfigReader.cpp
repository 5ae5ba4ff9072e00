// Reading local.cfg: the node's identity and its peers.

#include "ConfigReader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace collab
{

namespace
{

constexpr std::size_t chunkSize = 64 * 1024;

// A fixed set of bytes, so the result does not depend on the locale as isspace does.
bool isAtoiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi over bytes that arrive one at a time, so that a number field of any length costs
// nothing to keep; out-of-range values saturate.
class NumberReader
{
public:
    // Begins a new number and forgets the old one, whereas halt() only stops reading and leaves
    // the value in place.
    void restart()
    {
        _state = State::Space;
        _value = 0;
        _negative = false;
        _digits = false;
    }
    void halt() { _state = State::Done; }
    bool live() const { return _state != State::Done; }
    bool anyDigit() const { return _digits; }

    void feed(char c)
    {
        if(_state == State::Space)
        {
            if(isAtoiSpace(c))
            {
                return;
            }
            // The first byte that is not a space ends the leading blanks for good. One sign is
            // taken here; a second one falls through to the digits on the next call and ends the
            // number, so "--5" gives 0.
            _state = State::Digits;
            if(c == '+' || c == '-')
            {
                _negative = c == '-';
                return;
            }
        }
        if(_state == State::Digits)
        {
            if(c >= '0' && c <= '9')
            {
                _digits = true;
                // Accumulation stops once the value has passed INT_MAX + 1, the largest magnitude
                // an int can need. The value can therefore reach at most 21474836489, which fits a
                // long long, and further digits are consumed without changing it.
                if(_value <= static_cast<long long>(INT_MAX) + 1)
                {
                    _value = _value * 10 + (c - '0');
                }
            }
            else
            {
                _state = State::Done;
            }
        }
    }

    int value() const
    {
        // Negating in long long keeps INT_MIN reachable: "-2147483648" comes out exactly, while
        // "99999999999" is held as 9999999999 and clamped to INT_MAX.
        const long long v = _negative ? -_value : _value;
        if(v > INT_MAX)
        {
            return INT_MAX;
        }
        if(v < INT_MIN)
        {
            return INT_MIN;
        }
        return static_cast<int>(v);
    }

private:
    enum class State
    {
        Space,
        Digits,
        Done
    };
    State _state = State::Space;
    long long _value = 0;
    bool _negative = false;
    bool _digits = false;
};

// Reads the lines of local.cfg from chunks of bytes. A line is split at its first two ':'
// (p1, p2) and its last one; only what the fields need is kept: each text segment up to
// maxHostField bytes, and the numbers as they are read.
//   host line (text before p1 is "host"): id after p1, host from p2 to the last ':', port
//     after the last ':'.
//   peer line: id at the start, host from p1 to p2, port after p2.
// A missing separator makes a field run to the end of the line, or over the whole line.
class LineScanner
{
public:
    // The config is held by reference and filled as lines end, so it must outlive the scanner. A
    // line may be spread over several feed() calls, and finish() must follow the last one.
    explicit LineScanner(NodeConfig& config) : _config(config) { startLine(); }

    void feed(const char* data, std::size_t size)
    {
        std::size_t i = 0;
        while(i < size)
        {
            if(_comment)
            {
                // Nothing in a comment line matters but its end, so the search jumps straight to
                // the LF, which the code below then handles as usual.
                const void* lf = std::memchr(data + i, '\n', size - i);
                if(!lf)
                {
                    return;
                }
                i = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
                _pendingCr = false;
            }
            else if(!_pendingCr && saturated())
            {
                // Nothing but a separator or a line end can change what this line yields.
                std::size_t j = i;
                // A CR stops the skipping too, as it may belong to the line end.
                while(j < size && data[j] != ':' && data[j] != '\n' && data[j] != '\r')
                {
                    ++j;
                }
                // Skipped bytes after p2 still count, or the position of a later last ':' would
                // come out too small.
                _seg2Length += _colons >= 2 ? j - i : 0;
                i = j;
                if(i == size)
                {
                    return;
                }
            }
            const char c = data[i++];
            // Whether the previous CR was data is known only now. Before a LF it is dropped;
            // before another byte it is added to the line first. The flag survives between calls,
            // so a CR and its LF may arrive in different chunks.
            if(_pendingCr)
            {
                _pendingCr = false;
                if(c == '\n')
                {
                    endLine();
                    continue;
                }
                content('\r');
            }
            if(c == '\n')
            {
                endLine();
            }
            else if(c == '\r')
            {
                // Only a CR directly before a LF belongs to the line end.
                _pendingCr = true;
                _started = true;
            }
            else
            {
                content(c);
            }
        }
    }

    // Completes a last line that has no LF; a CR at the very end is data. After a final LF no byte
    // has started a line, so no extra entry arises.
    void finish()
    {
        if(_pendingCr)
        {
            _pendingCr = false;
            content('\r');
        }
        if(_started)
        {
            endLine();
        }
    }

private:
    void startLine()
    {
        _started = false;
        _comment = false;
        _colons = 0;
        for(auto& s : _segments)
        {
            s.clear();
        }
        _seg2Length = 0;
        _lastColonInSeg2 = 0;
        _atStart.restart();
        // Fields behind a ':' not yet seen must not count as live, or saturated() could never hold
        // for a long line without separators. Their stale values do no harm, since endLine() reads
        // them only after the ':' that restarts them.
        _afterFirst.halt();
        _afterSecond.halt();
        _afterLast.restart();
    }

    // True when the current segment is full and all four numbers have ended, so that ordinary
    // bytes can be skipped without being looked at one by one.
    bool saturated() const
    {
        const auto& segment = _segments[_colons < 2 ? _colons : 2];
        return segment.size() >= maxHostField && !_atStart.live() && !_afterFirst.live() && !_afterSecond.live() &&
               !_afterLast.live();
    }

    void keep(int segment, char c)
    {
        auto& s = _segments[segment];
        if(s.size() < maxHostField)
        {
            s += c;
        }
    }

    void content(char c)
    {
        if(!_started)
        {
            _started = true;
            // Only a '#' as the very first byte makes a comment; after a blank it is ordinary
            // content.
            if(c == '#')
            {
                _comment = true;
                return;
            }
        }
        // The readers see the ':' itself before it is counted, which ends the number in front of
        // it. Only then is the reader for the next field restarted, so it begins with the byte
        // after the separator.
        _atStart.feed(c);
        if(_colons >= 1)
        {
            _afterFirst.feed(c);
        }
        if(_colons >= 2)
        {
            _afterSecond.feed(c);
        }
        if(c == ':')
        {
            ++_colons;
            if(_colons == 1)
            {
                _afterFirst.restart();
            }
            else if(_colons == 2)
            {
                _afterSecond.restart();
            }
            else
            {
                _colons = 3;
                _lastColonInSeg2 = _seg2Length;
                keep(2, c);
                ++_seg2Length;
            }
            // Any ':' may prove to be the last, so this number starts afresh at each one.
            _afterLast.restart();
            return;
        }
        _afterLast.feed(c);
        const int segment = _colons < 2 ? _colons : 2;
        keep(segment, c);
        if(segment == 2)
        {
            ++_seg2Length;
        }
    }

    // Turns the collected fields into the node's identity or a peer, then resets for the next
    // line. A later host line replaces an earlier one. An empty line is not a comment: it gives a
    // peer with id 0, no host and port 0, and is noted as a fault.
    void endLine()
    {
        if(!_comment)
        {
            // The match is exact, so "Host" or a leading blank makes a peer line.
            if(_segments[0] == "host")
            {
                _config.ownId = _colons >= 1 ? _afterFirst.value() : _atStart.value();
                if(_colons < 2)
                {
                    // With fewer than two separators the host field is the whole line or the text
                    // before p1, and both are "host" here or begin with it; "host:5" gives id 5,
                    // host "host" and port 5.
                    _config.ownHost = "host";
                }
                else if(_colons == 2)
                {
                    // Here p2 is also the last ':', so the host runs to the line's end:
                    // "host:1:4061" gives host "4061" and port 4061.
                    _config.ownHost = _segments[2];
                }
                else
                {
                    // The position counts all bytes after p2, but only maxHostField of them are
                    // kept, so it is cut to what is there.
                    const auto end = static_cast<std::size_t>(std::min<unsigned long long>(
                        _lastColonInSeg2, static_cast<unsigned long long>(_segments[2].size())));
                    _config.ownHost = _segments[2].substr(0, end);
                }
                _config.ownPort = _afterLast.value();
                _config.hostLineSeen = true;
            }
            else
            {
                if(_firstLine && _segments[0] == "\xEF\xBB\xBFhost")
                {
                    _config.hostLineBehindByteOrderMark = true;
                }
                PeerEntry peer;
                peer.id = _atStart.value();
                peer.host = _segments[_colons == 0 ? 0 : 1];
                // Without a second ':' the port is read from the start of the line, like the id:
                // "2:alpha" gives id 2, host "alpha" and port 2, with the port noted as missing.
                peer.port = _colons >= 2 ? _afterSecond.value() : _atStart.value();
                // Must come before startLine(), which resets the readers it asks for digits.
                noteFault(peer);
                _config.peers.push_back(std::move(peer));
            }
        }
        _firstLine = false;
        // Comment lines count too, so a fault's number is the line's place in the file.
        ++_line;
        startLine();
    }

    void noteFault(const PeerEntry& peer)
    {
        PeerLineFault fault;
        fault.line = _line;
        fault.id = peer.id;
        // Asks for digits rather than a value, so that a written id of 0 is not taken for a
        // missing one.
        fault.noId = !_atStart.anyDigit();
        fault.noHost = _colons == 0 || peer.host.empty();
        fault.noPort = _colons < 2 || !_afterSecond.anyDigit() || peer.port < 1 || peer.port > 65535;
        if(!fault.noId && !fault.noHost && !fault.noPort)
        {
            return;
        }
        if(_config.peerLineFaults.size() < maxPeerLineFaults)
        {
            _config.peerLineFaults.push_back(fault);
        }
        // Counted even when the list is full, so the total stays right.
        ++_config.peerLineFaultCount;
    }

    NodeConfig& _config;
    bool _firstLine = true;
    std::size_t _line = 1;
    bool _started = false; // the line has a byte, a pending CR included
    bool _comment = false;
    bool _pendingCr = false;
    int _colons = 0; // 0, 1, 2, or 3 for more
    std::string _segments[3];
    unsigned long long _seg2Length = 0;      // bytes after p2 so far, kept or not
    unsigned long long _lastColonInSeg2 = 0; // where the last ':' after p2 stands in them
    NumberReader _atStart, _afterFirst, _afterSecond, _afterLast;
};

// Names what is neither a regular file nor a directory; callers rule those two out first.
const char* kindOf(mode_t mode)
{
    if(S_ISFIFO(mode))
    {
        return "a FIFO";
    }
    if(S_ISSOCK(mode))
    {
        return "a socket";
    }
    if(S_ISCHR(mode))
    {
        return "a character device";
    }
    if(S_ISBLK(mode))
    {
        return "a block device";
    }
    return "not a regular file";
}

NodeConfig unreadable(int error)
{
    NodeConfig config;
    config.fileState = ConfigFileState::Unreadable;
    config.error = error;
    return config;
}

std::string reasonOf(const NodeConfig& config)
{
    switch(config.fileState)
    {
    case ConfigFileState::Missing:
        return "no local.cfg";
    case ConfigFileState::Directory:
        return "local.cfg is a directory";
    case ConfigFileState::NotRegular:
        return "local.cfg is " + config.fileKind;
    case ConfigFileState::Unreadable:
        return std::string("local.cfg cannot be read: ") + std::strerror(config.error);
    case ConfigFileState::Read:
        // A file that was read is refused only for want of a host line, so this state leads to the
        // text below.
        break;
    }
    return "local.cfg has no host line";
}

}

// Reads " -12x" as -12, and an empty or non-numeric text as 0.
int parseNumber(const std::string& text)
{
    NumberReader number;
    for(const char c : text)
    {
        number.feed(c);
        if(!number.live())
        {
            break;
        }
    }
    return number.value();
}

// Leaves fileFound false and fileState at Missing, as no file is involved; requireUsable() would
// refuse such a result.
NodeConfig readConfig(std::istream& in)
{
    NodeConfig config;
    LineScanner scanner(config);
    std::vector<char> buffer(chunkSize);
    while(in)
    {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and fails the stream, yet its bytes count, so
        // gcount() is fed before the loop tests the stream again.
        scanner.feed(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    scanner.finish();
    return config;
}

NodeConfig readConfigFile(const std::string& path)
{
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if(fd < 0)
    {
        // Saved at once, because the stat below may overwrite errno.
        const int error = errno;
        if(error == ENOENT || error == ENOTDIR)
        {
            return NodeConfig();
        }
        // A socket cannot be opened at all (ENXIO); say what it is rather than the errno.
        struct stat info
        {
        };
        // For a regular file or a directory the errno of the failed open says more than its kind,
        // so those go on to unreadable().
        if(::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        {
            NodeConfig config;
            config.fileState = ConfigFileState::NotRegular;
            config.fileKind = kindOf(info.st_mode);
            return config;
        }
        return unreadable(error);
    }
    // Closes the descriptor on every way out from here on.
    struct FdCloser
    {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    struct stat info
    {
    };
    // Asks the open descriptor rather than the path, so the kind checked is that of the file
    // actually read, even if the name is replaced meanwhile.
    if(::fstat(fd, &info) != 0)
    {
        return unreadable(errno);
    }
    if(S_ISDIR(info.st_mode))
    {
        NodeConfig config;
        config.fileState = ConfigFileState::Directory;
        return config;
    }
    if(!S_ISREG(info.st_mode))
    {
        NodeConfig config;
        config.fileState = ConfigFileState::NotRegular;
        config.fileKind = kindOf(info.st_mode);
        return config;
    }

    NodeConfig config;
    LineScanner scanner(config);
    std::vector<char> buffer(chunkSize);
    for(;;)
    {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if(got < 0)
        {
            if(errno == EINTR)
            {
                continue;
            }
            // Lines already scanned are dropped: a file that fails halfway yields an empty
            // configuration, not a partial group.
            return unreadable(errno);
        }
        if(got == 0)
        {
            break;
        }
        scanner.feed(buffer.data(), static_cast<std::size_t>(got));
    }
    scanner.finish();
    // Set only after the end was reached, so these two vouch for a complete read.
    config.fileFound = true;
    config.fileState = ConfigFileState::Read;
    return config;
}

ConfigFileError::ConfigFileError(const NodeConfig& config)
    : std::runtime_error(reasonOf(config)), state(config.fileState), fileKind(config.fileKind), error(config.error),
      hostLineBehindByteOrderMark(config.hostLineBehindByteOrderMark)
{
}

void requireUsable(const NodeConfig& config)
{
    if(config.fileState != ConfigFileState::Read || !config.hostLineSeen)
    {
        throw ConfigFileError(config);
    }
}

}
