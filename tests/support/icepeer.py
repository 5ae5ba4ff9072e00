"""A test peer that speaks the Ice protocol itself, without Ice: just enough of protocol 1.0 with
encoding 1.0 (the only ones a node of the Ice 3.2 line speaks) to stand in for an old node.

Written from ZeroC's published description of the protocol. All numbers are little-endian.
- Message header, 14 bytes: magic "IceP", protocol 1.0, encoding 1.0, message type (0 request,
  1 batch request, 2 reply, 3 validate connection, 4 close connection), compression (0 none),
  message size (int, header included). Validate and close are a bare header; the side that
  accepts a connection sends validate first.
- Request: request id, identity (name, category), facet (string sequence of 0 or 1), operation,
  mode (0 normal, 1 nonmutating, 2 idempotent), context (size, then key/value strings), then the
  parameters in an encapsulation: int size (its 6-byte head included), encoding major, minor, data.
- Reply: request id, status (0 ok, 1 user exception, 2 object, 3 facet, 4 operation does not
  exist, 5 unknown local, 6 unknown user, 7 unknown exception); 0 and 1 carry an encapsulation,
  2 to 4 identity, facet and operation, 5 to 7 a string.
- Size: one byte below 255, else 255 and an int. String: size and UTF-8 bytes.
- Proxy: identity (both empty: the null proxy, nothing follows), facet, mode, secure (bool),
  [encoding 1.1 only: protocol and encoding versions], endpoint count (0: adapter id string
  follows), each endpoint a short type (1 TCP, 3 UDP) and an encapsulation: TCP host, port,
  timeout, compress; UDP host, port, [1.0 only: protocol and encoding versions], compress. Any
  other kind is written from its raw encapsulation (RawEndpoint): WS and WSS (types 4 and 5) as
  TCP followed by the resource string, an opaque endpoint as whatever bytes it holds.
"""

import select
import socket
import struct
import threading
import time
from collections import namedtuple

MAGIC = b"IceP"
HEADER_SIZE = 14
REQUEST, BATCH_REQUEST, REPLY, VALIDATE, CLOSE = range(5)
OK, USER_EXCEPTION, NO_OBJECT, NO_FACET, NO_OPERATION, UNKNOWN_LOCAL, UNKNOWN_USER, UNKNOWN = range(8)
NORMAL, NONMUTATING, IDEMPOTENT = range(3)
TCP, UDP = 1, 3
V10, V11 = (1, 0), (1, 1)


class WireError(Exception):
    """Bytes that do not follow the protocol."""


Endpoint = namedtuple("Endpoint", "type host port timeout compress encoding versions")
Proxy = namedtuple("Proxy", "name category facet mode secure versions endpoints adapter")
RawEndpoint = namedtuple("RawEndpoint", "type encoding body")
WS, WSS = 4, 5


def tcp_endpoint(host, port, timeout=-1):
    return Endpoint(TCP, host, port, timeout, False, V10, None)


def udp_endpoint(host, port):
    return Endpoint(UDP, host, port, None, False, V10, (1, 0, 1, 0))


def ws_endpoint(host, port, resource="/", kind=WS):
    body = Out().string(host).int(port).int(-1).bool(False).string(resource)
    return RawEndpoint(kind, V10, bytes(body.data))


def opaque_endpoint(kind, data):
    return RawEndpoint(kind, V10, bytes(data))


def proxy(name, endpoints, category=""):
    return Proxy(name, category, [], 0, False, None, list(endpoints), "")


class Out:
    """Builds encoded data."""

    def __init__(self, encoding=V10):
        self.encoding = encoding
        self.data = bytearray()

    def raw(self, fmt, *values):
        self.data += struct.pack("<" + fmt, *values)
        return self

    def byte(self, v):
        return self.raw("B", v)

    def bool(self, v):
        return self.raw("B", 1 if v else 0)

    def short(self, v):
        return self.raw("h", v)

    def int(self, v):
        return self.raw("i", v)

    def double(self, v):
        return self.raw("d", v)

    def size(self, n):
        return self.raw("B", n) if n < 255 else self.raw("Bi", 255, n)

    def string(self, s):
        b = s.encode("utf-8") if isinstance(s, str) else bytes(s)
        self.size(len(b))
        self.data += b
        return self

    def strings(self, items):
        self.size(len(items))
        for s in items:
            self.string(s)
        return self

    def doubles(self, items):
        self.size(len(items))
        for v in items:
            self.double(v)
        return self

    def encaps(self, body, encoding=None):
        """body is an Out (or bytes); the encapsulation is written with its encoding."""
        enc = encoding or getattr(body, "encoding", self.encoding)
        data = bytes(getattr(body, "data", body))
        self.raw("iBB", len(data) + 6, *enc)
        self.data += data
        return self

    def proxy(self, p):
        if p is None:
            return self.string("").string("")
        self.string(p.name).string(p.category).strings(p.facet).byte(p.mode).bool(p.secure)
        if self.encoding != V10:
            self.raw("BBBB", *(p.versions or (1, 0, 1, 1)))
        self.size(len(p.endpoints))
        for e in p.endpoints:
            if isinstance(e, RawEndpoint):
                self.short(e.type).encaps(e.body, e.encoding)
                continue
            body = Out(e.encoding).string(e.host).int(e.port)
            if e.type == TCP:
                body.int(e.timeout)
            elif e.encoding == V10:
                body.raw("BBBB", *e.versions)
            body.bool(e.compress)
            self.short(e.type).encaps(body)
        if not p.endpoints:
            self.string(p.adapter)
        return self


class In:
    """Reads encoded data; every read checks that the bytes are there."""

    def __init__(self, data, encoding=V10):
        self.data = bytes(data)
        self.pos = 0
        self.encoding = encoding

    def raw(self, fmt):
        n = struct.calcsize("<" + fmt)
        if self.pos + n > len(self.data):
            raise WireError("%d bytes wanted at %d of %d" % (n, self.pos, len(self.data)))
        values = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += n
        return values if len(values) > 1 else values[0]

    def byte(self):
        return self.raw("B")

    def bool(self):
        b = self.raw("B")
        if b > 1:
            raise WireError("bool byte %d" % b)
        return b == 1

    def short(self):
        return self.raw("h")

    def int(self):
        return self.raw("i")

    def double(self):
        return self.raw("d")

    def size(self):
        n = self.raw("B")
        if n == 255:
            n = self.raw("i")
            if n < 255:
                raise WireError("long form for size %d" % n)
        return n

    def string(self):
        n = self.size()
        if self.pos + n > len(self.data):
            raise WireError("string of %d bytes overruns" % n)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        try:
            return b.decode("utf-8")
        except UnicodeDecodeError as ex:
            raise WireError("string is not UTF-8: %s" % ex) from None

    def strings(self):
        return [self.string() for _ in range(self.size())]

    def doubles(self):
        return [self.double() for _ in range(self.size())]

    def dict(self):
        return dict((self.string(), self.string()) for _ in range(self.size()))

    def encaps(self):
        """The next encapsulation as an In over its data, with its encoding."""
        size, major, minor = self.raw("iBB")
        if size < 6 or self.pos + size - 6 > len(self.data):
            raise WireError("encapsulation size %d" % size)
        body = In(self.data[self.pos:self.pos + size - 6], (major, minor))
        self.pos += size - 6
        return body

    def end(self):
        if self.pos != len(self.data):
            raise WireError("%d bytes left over" % (len(self.data) - self.pos))

    def proxy(self):
        """A proxy, or None for the null proxy."""
        name, category = self.string(), self.string()
        if not name and not category:
            return None
        facet, mode, secure = self.strings(), self.byte(), self.bool()
        versions = self.raw("BBBB") if self.encoding != V10 else None
        endpoints = []
        for _ in range(self.size()):
            kind = self.short()
            body = self.encaps()
            host, port = body.string(), body.int()
            timeout, ep_versions = None, None
            if kind == TCP:
                timeout = body.int()
            elif kind == UDP and body.encoding == V10:
                ep_versions = body.raw("BBBB")
            elif kind != UDP:
                raise WireError("endpoint type %d" % kind)
            compress = body.bool()
            body.end()
            endpoints.append(Endpoint(kind, host, port, timeout, compress, body.encoding, ep_versions))
        adapter = self.string() if not endpoints else ""
        return Proxy(name, category, facet, mode, secure, versions, endpoints, adapter)


Header = namedtuple("Header", "protocol encoding type compression size")
Request = namedtuple("Request", "header id name category facet operation mode context params")
Reply = namedtuple("Reply", "header id status body")


def header_bytes(msg_type, body_size):
    return MAGIC + struct.pack("<BBBBBBi", 1, 0, 1, 0, msg_type, 0, HEADER_SIZE + body_size)


def request_bytes(request_id, operation, params, name="contact", category="", facet=(), mode=NORMAL,
                  context=None):
    out = Out().int(request_id).string(name).string(category).strings(list(facet)).string(operation)
    out.byte(mode).size(len(context or {}))
    for k, v in (context or {}).items():
        out.string(k).string(v)
    out.encaps(params)
    return header_bytes(REQUEST, len(out.data)) + bytes(out.data)


def reply_bytes(request_id, status, body):
    out = Out().int(request_id).byte(status)
    if status in (OK, USER_EXCEPTION):
        out.encaps(body)
    else:
        out.data += bytes(getattr(body, "data", body))
    return header_bytes(REPLY, len(out.data)) + bytes(out.data)


def parse_request(header, body):
    r = In(body)
    request = Request(header, r.int(), r.string(), r.string(), r.strings(), r.string(), r.byte(), r.dict(),
                      r.encaps())
    r.end()
    return request


def params(message):
    """A fresh reader over a request's parameters or a reply's result."""
    encaps = message.params if isinstance(message, Request) else message.body
    return In(encaps.data, encaps.encoding)


def parse_reply(header, body):
    r = In(body)
    request_id, status = r.int(), r.byte()
    if status in (OK, USER_EXCEPTION):
        rest = r.encaps()
    elif status in (NO_OBJECT, NO_FACET, NO_OPERATION):
        rest = (r.string(), r.string(), r.strings(), r.string())
    else:
        rest = r.string()
    r.end()
    return Reply(header, request_id, status, rest)


class Connection:
    """One TCP connection: whole messages in, whole messages out, every wait bounded."""

    def __init__(self, sock, timeout=10.0):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.next_id = 1

    @classmethod
    def connect(cls, host, port, timeout=10.0):
        return cls(socket.create_connection((host, port), timeout=timeout), timeout)

    def _exactly(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("connection closed")
            data += chunk
        return bytes(data)

    def receive(self):
        """The next message as (Header, body bytes)."""
        raw = self._exactly(HEADER_SIZE)
        if raw[:4] != MAGIC:
            raise WireError("bad magic %r" % raw[:4])
        pmaj, pmin, emaj, emin, kind, compression, size = struct.unpack("<BBBBBBi", raw[4:])
        if size < HEADER_SIZE:
            raise WireError("message size %d" % size)
        return Header((pmaj, pmin), (emaj, emin), kind, compression, size), self._exactly(size - HEADER_SIZE)

    def readable(self, timeout):
        return bool(select.select([self.sock], [], [], timeout)[0])

    def send(self, data):
        self.sock.sendall(data)

    def invoke(self, operation, params=b"", **request):
        """A twoway request; returns its Reply. Messages other than replies are not expected here."""
        request_id, self.next_id = self.next_id, self.next_id + 1
        self.send(request_bytes(request_id, operation, params, **request))
        header, body = self.receive()
        if header.type != REPLY:
            raise WireError("message type %d instead of a reply" % header.type)
        reply = parse_reply(header, body)
        if reply.id != request_id:
            raise WireError("reply to %d for request %d" % (reply.id, request_id))
        return reply

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


IDS = ["::Ice::Object", "::mirvek::net::Contact"]
# Each operation a Contact answers, with how its parameters are read.
READ_PARAMETERS = {
    "receiveMatrix": lambda r: (r.doubles(), r.int(), r.int()),
    "receiveDouble": lambda r: (r.double(), r.int(), r.int()),
    "receiveInt": lambda r: (r.int(), r.int(), r.int()),
    "receiveString": lambda r: (r.string(), r.int(), r.int()),
    "announce": lambda r: r.proxy(),
}
OPERATIONS = dict(READ_PARAMETERS, ice_isA=In.string, ice_ids=lambda r: None, ice_id=lambda r: None,
                  ice_ping=lambda r: None)


class OldNode:
    """Listens like a node of the old line: sends validate connection on accept, answers the type
    queries and the Contact operations with ok, and records every message it receives.
    A request whose encapsulation is not 1.0 is refused as such a node refuses it."""

    def __init__(self, host="127.0.0.1", port=0):
        self.listener = socket.create_server((host, port))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.messages = []  # (Header, Request or None) in arrival order
        self.problems = []  # anything that broke the protocol
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._connections = []
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def requests(self):
        with self._lock:
            return [m for _, m in self.messages if m is not None]

    def headers(self):
        with self._lock:
            return [h for h, _ in self.messages]

    def wait_until(self, predicate, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not predicate(self.requests()):
            time.sleep(0.05)
        return predicate(self.requests())

    def _accept(self):
        while not self._stop.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn = Connection(sock)
            with self._lock:
                self._connections.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn):
        try:
            conn.send(header_bytes(VALIDATE, 0))
            while not self._stop.is_set():
                if not conn.readable(0.2):
                    continue
                header, body = conn.receive()
                request = parse_request(header, body) if header.type == REQUEST else None
                with self._lock:
                    self.messages.append((header, request))
                if header.type == CLOSE:
                    return
                if request is not None and request.id != 0:
                    conn.send(reply_bytes(request.id, *self.answer(request)))
        except (EOFError, OSError, ValueError):
            pass
        except WireError as ex:
            with self._lock:
                self.problems.append(str(ex))
        finally:
            conn.close()

    def answer(self, request):
        """(status, body) for one request, as the contract has a node answer it."""
        where = Out().string(request.name).string(request.category).strings(request.facet)
        if (request.name, request.category) != ("contact", ""):
            return NO_OBJECT, where.string(request.operation)
        if request.facet:
            return NO_FACET, where.string(request.operation)
        if request.operation not in OPERATIONS:
            return NO_OPERATION, where.string(request.operation)
        if request.params.encoding != V10:
            return UNKNOWN_LOCAL, Out().string("Ice::UnsupportedEncodingException: encoding %d.%d" %
                                               request.params.encoding)
        if request.operation in READ_PARAMETERS and request.mode != NORMAL:
            return UNKNOWN_LOCAL, Out().string("Ice::MarshalException: operation mode %d" % request.mode)
        reader = params(request)
        try:
            result = OPERATIONS[request.operation](reader)
            reader.end()
        except WireError as ex:
            with self._lock:
                self.problems.append("%s: %s" % (request.operation, ex))
            return UNKNOWN_LOCAL, Out().string("Ice::UnmarshalOutOfBoundsException: %s" % ex)
        if request.operation == "ice_isA":
            return OK, Out().bool(result in IDS)
        return OK, Out()

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
        self.listener.close()
        with self._lock:
            for conn in self._connections:
                conn.close()
