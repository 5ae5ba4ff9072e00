"""Ice protocol 1.0 messages built by hand, encoding 1.0, for tests that talk to a node over
raw sockets: the same bytes a real Ice client sends, so that garbage can be made from them."""

import socket
import struct

MAGIC = b"IceP"
REQUEST, BATCH_REQUEST, REPLY, VALIDATE, CLOSE = 0, 1, 2, 3, 4
HEADER_SIZE = 14


def header(msg_type, size, magic=MAGIC, protocol=(1, 0), encoding=(1, 0), compress=0):
    return magic + bytes(protocol) + bytes(encoding) + bytes([msg_type, compress]) + struct.pack("<i", size)


def message(msg_type, body, **kw):
    return header(msg_type, HEADER_SIZE + len(body), **kw) + body


def size(n):
    return bytes([n]) if n < 255 else b"\xff" + struct.pack("<i", n)


def string(text):
    data = text.encode() if isinstance(text, str) else text
    return size(len(data)) + data


def encapsulation(data, claimed=None):
    return struct.pack("<i", 6 + len(data) if claimed is None else claimed) + b"\x01\x00" + data


def request_body(request_id, operation, params, identity="contact"):
    """requestId, identity (name, category), facet (none), operation, mode normal, empty context."""
    return (struct.pack("<i", request_id) + string(identity) + string("") + size(0) + string(operation) + b"\x00" +
            size(0) + params)


def request(request_id, operation, params, identity="contact"):
    return message(REQUEST, request_body(request_id, operation, params, identity))


def receive_string(request_id, value, tag, sender_id):
    return request(request_id, "receiveString",
                   encapsulation(string(value) + struct.pack("<ii", tag, sender_id)))


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_message(sock):
    """One whole message: (type, body)."""
    head = read_exactly(sock, HEADER_SIZE)
    if head[:4] != MAGIC:
        raise ValueError("bad magic %r" % head[:4])
    length = struct.unpack("<i", head[10:14])[0]
    return head[8], read_exactly(sock, length - HEADER_SIZE)


def call(host, port, message_bytes, timeout=5.0):
    """Sends one twoway request on a fresh connection; returns (request id, reply status)."""
    with socket.create_connection((host, port), timeout=timeout) as sock:
        kind, _ = read_message(sock)
        if kind != VALIDATE:
            raise ValueError("expected connection validation, got type %d" % kind)
        sock.sendall(message_bytes)
        kind, body = read_message(sock)
        if kind != REPLY:
            raise ValueError("expected a reply, got type %d" % kind)
        return struct.unpack("<i", body[:4])[0], body[4]
