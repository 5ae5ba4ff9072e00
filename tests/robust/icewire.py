"""Ice protocol 1.0 messages for tests that talk to a node over raw sockets, with the knobs
that make garbage out of them (magic, versions, compression flag, claimed sizes). The
encoding itself is icepeer's."""

import struct

import icepeer as ip

MAGIC = ip.MAGIC
REQUEST, BATCH_REQUEST, REPLY, VALIDATE = ip.REQUEST, ip.BATCH_REQUEST, ip.REPLY, ip.VALIDATE


def header(msg_type, size, magic=MAGIC, protocol=(1, 0), encoding=(1, 0), compress=0):
    return magic + bytes(protocol) + bytes(encoding) + bytes([msg_type, compress]) + struct.pack("<i", size)


def message(msg_type, body, **kw):
    return header(msg_type, ip.HEADER_SIZE + len(body), **kw) + body


def encapsulation(data, claimed=None):
    """Encoding 1.0 parameters; claimed, when given, replaces the true size."""
    encaps = bytes(ip.Out().encaps(data).data)
    return encaps if claimed is None else struct.pack("<i", claimed) + encaps[4:]


def request_body(request_id, operation, params, identity="contact"):
    """A normal-mode request with no facet and an empty context; params already encapsulated."""
    out = ip.Out().int(request_id).string(identity).string("").strings([]).string(operation).byte(ip.NORMAL).size(0)
    return bytes(out.data) + params


def request(request_id, operation, params, identity="contact"):
    return message(REQUEST, request_body(request_id, operation, params, identity))


def receive_string(request_id, value, tag, sender_id):
    return request(request_id, "receiveString", encapsulation(bytes(ip.Out().string(value).int(tag).int(sender_id).data)))


def call(host, port, message_bytes, timeout=5.0):
    """Sends one twoway request on a fresh connection; returns (request id, reply status)."""
    connection = ip.Connection.connect(host, port, timeout)
    try:
        head, _ = connection.receive()
        if head.type != VALIDATE:
            raise ValueError("expected connection validation, got type %d" % head.type)
        connection.sock.sendall(message_bytes)
        head, body = connection.receive()
        if head.type != REPLY:
            raise ValueError("expected a reply, got type %d" % head.type)
        return struct.unpack("<i", body[:4])[0], body[4]
    finally:
        connection.close()
