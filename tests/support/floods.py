"""Floods of announcements for tests and benchmarks: frozen ports (a listener that accepts
connections and never reads or writes a byte, as a process stopped with SIGSTOP looks to its
callers once the kernel has taken the connection), announcements pipelined over one raw Ice
connection, and the node's own counts read from its CollabCounts admin facet."""

import select
import socket
import threading

import icepeer as ip

HOST = "127.0.0.1"


class FrozenPorts:
    """count listeners on loopback that accept every connection and then neither read nor write:
    the connection is never validated, and what the node sends stays in the socket's buffers. One
    thread accepts for all of them; at most max_held connections are kept (the oldest goes)."""

    def __init__(self, count, host=HOST, max_held=4096):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listeners = [socket.create_server((host, 0), family=family, backlog=512) for _ in range(count)]
        self.ports = [l.getsockname()[1] for l in self.listeners]
        self.accepted = 0
        self._max_held = max_held
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        held = []
        while not self._stop.is_set():
            readable, _, _ = select.select(self.listeners, [], [], 0.2)
            for listener in readable:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    continue
                self.accepted += 1
                held.append(conn)
                if len(held) > self._max_held:
                    held.pop(0).close()
        for conn in held:
            conn.close()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        for listener in self.listeners:
            listener.close()


def announce_all(node_port, proxies, source=HOST, chunk=200, host=HOST):
    """Announces each proxy (icepeer Proxy tuples) to the node at host:node_port over one
    connection from source, pipelined chunk by chunk; returns the reply statuses in order."""
    sock = socket.create_connection((host, node_port), timeout=30, source_address=(source, 0))
    conn = ip.Connection(sock, timeout=30)
    try:
        header, _ = conn.receive()
        assert header.type == ip.VALIDATE
        statuses = []
        for at in range(0, len(proxies), chunk):
            part = proxies[at:at + chunk]
            first = conn.next_id
            conn.send(b"".join(ip.request_bytes(first + i, "announce", ip.Out().proxy(p))
                               for i, p in enumerate(part)))
            conn.next_id += len(part)
            for i in range(len(part)):
                header, body = conn.receive()
                reply = ip.parse_reply(header, body)
                assert reply.id == first + i, (reply.id, first + i)
                statuses.append(reply.status)
        return statuses
    finally:
        conn.close()


def admin_settings(admin_port, host=HOST):
    """ICE_CONFIG text that serves the node's own counts on a loopback admin endpoint."""
    return ("Ice.Admin.Endpoints=tcp -h %s -p %d\nIce.Admin.InstanceName=collab-node\n"
            "Ice.Admin.Facets=CollabCounts\n" % (host, admin_port))


def counts(admin_port, host=HOST, prefix=""):
    """The node's counts (a dict of strings) from its CollabCounts facet."""
    conn = ip.Connection.connect(host, admin_port, timeout=10)
    try:
        header, _ = conn.receive()
        assert header.type == ip.VALIDATE
        reply = conn.invoke("getPropertiesForPrefix", ip.Out().string(prefix).data, name="admin",
                            category="collab-node", facet=["CollabCounts"])
        assert reply.status == ip.OK, reply
        return ip.params(reply).dict()
    finally:
        conn.close()


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
