#!/usr/bin/env python3
"""A group deployed with IceGrid from the package's descriptor, on test hosts in network
namespaces: a registry on one host, an icegridnode on each of four others, twelve members
deployed from packaging/icegrid/collab-group.xml (made for the test's addresses from its
server template), and one member started by hand with a local.cfg only, as members of the old
line run. It checks, one after another on the running group:

1. every pair of members exchanges values;
2. a member killed with SIGKILL is started again by IceGrid and every pair with it is whole
   again within a few bursts; `icegridadmin server stop` returns within a second;
3. a host's icegridnode stopped, and its members with it: every other pair keeps all its bursts,
   and meanwhile an icegridnode of that host's name with the members' certificate is refused;
4. the registry stopped for a minute: no pair loses a burst;
5. a member added to the descriptor and the application updated: it joins, and every pair
   with it exchanges values;
6. the application removed and added again, ten times: every deployed member starts at once,
   every pair of them exchanges whole bursts again and no value comes twice;
7. a host's icegridnode killed with SIGKILL: its members end within a few seconds, every
   other pair keeps all its bursts, and the node started again starts them again;
8. a member killed with SIGKILL while the registry is stopped: its icegridnode starts it again
   and every pair with it is whole again before the registry is back.

The registry, the icegridnodes and icegridadmin speak TLS only, with certificates of a
throwaway authority, as docs/icegrid.md says for anything beyond loopback; the test checks
that none of their ports answers plain Ice and that an admin client over plain TCP is refused.
The registry's internal endpoint trusts the nodes' certificates only (IceSSL.TrustOnly.Server.
IceGrid.Registry.Internal), so the members' certificate cannot open a node's session; each
node's own endpoint trusts the registry's certificate only (IceSSL.TrustOnly.Server.IceGrid.Node),
so the members' certificate cannot give a node orders either.
The members' own traffic stays on TCP and UDP.

Usage: icegrid_group.py COLLAB_NODE PACKAGING_ICEGRID_DIR   (needs root, ip netns, IceGrid
and openssl; exits 77 without them). ICEGRID_LOGS=DIR keeps every output there."""

import json
import os
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "fault"), os.path.join(HERE, "..", "support")]

import netlab  # noqa: E402
import testcerts  # noqa: E402
from burstlog import PERIOD, parse_bursts  # noqa: E402
from collabnode import Node, config_text  # noqa: E402
from group import Group, wait_mid_second  # noqa: E402

SKIP = 77
TOOLS = ("icegridregistry", "icegridnode", "icegridadmin", "openssl")
REGISTRY_HOST = 0  # the registry and the member of the old line live on the first test host
NODE_HOSTS = (1, 2, 3, 4)
MEMBERS_PER_HOST = 3
PORT = 4801  # members of a host listen on PORT, PORT + 1, ...
OLD_ID = 13
ADDED = (14, 1, PORT + MEMBERS_PER_HOST)  # id, host, port of the member added by an update
ADMIN_USER = "collab-test"

START_LIMIT = 60.0  # seconds for a deployed group to have every pair exchange whole bursts
RESTART_BURSTS = 8  # a member IceGrid started again is whole with every other within these
STOP_LIMIT = 1.0  # seconds `server stop` may take: the node ends in order within a second
HOST_WINDOW = 20.0
REGISTRY_WINDOW = 60.0
SETTLE = 1.0
PROCESS_WAIT = 30.0  # seconds an icegridnode may take to stop its members and exit
REDEPLOYS = 10  # times the application is removed and added again
ORPHAN_LIMIT = 10.0  # seconds the members of a killed icegridnode may take to end
NODE_KILLED_WINDOW = 10.0
KILLED_INTO_WINDOW = 8.0  # seconds into the registry's absence at which a member is killed
TLS_PLUGIN = "IceSSL:createIceSSL"
MEMBER_SUBJECT = "collab-member"
REGISTRY_SUBJECT = "registry"
VALIDATION = "IceP"  # what an Ice server sends first on a connection it accepts
REFUSED_SESSION = "failed to establish session with replica"  # an icegridnode's trace of a refusal
IMPOSTOR_LIMIT = 12.0  # seconds a node of the member's certificate is watched (beyond the session timeout)


class MemberOutput:
    """A deployed member's standard output, read from the file its icegridnode has it appended
    to, each line with the time this reader saw it, kept per sender."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.inode = None
        self.rest = b""
        self.by_sender = {}
        self.lock = threading.Lock()

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                info = os.fstat(f.fileno())
                if info.st_ino != self.inode or info.st_size < self.offset:
                    # a file made again (the member's server made again) is read from its start
                    self.inode, self.offset, self.rest = info.st_ino, 0, b""
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        if not data:
            return
        self.offset += len(data)
        now = time.monotonic()
        *lines, self.rest = (self.rest + data).split(b"\n")
        with self.lock:
            for raw in lines:
                line = raw.decode("utf-8", "replace")
                sender = line.rsplit(" from ", 1)[-1] if line.startswith("Received ") else ""
                if sender.isdigit():
                    self.by_sender.setdefault(int(sender), []).append((now, line))

    def lines_from(self, sender):
        with self.lock:
            return list(self.by_sender.get(sender, []))

    def forget_before(self, t):
        with self.lock:
            for sender, lines in self.by_sender.items():
                self.by_sender[sender] = [entry for entry in lines if entry[0] >= t]


class HandStarted:
    """The member started by hand, read as MemberOutput reads a deployed one."""

    def __init__(self, node):
        self.node = node
        self.since = 0.0

    def lines_from(self, sender):
        suffix = " from %d" % sender
        return [entry for entry in self.node.timed_lines()
                if entry[0] >= self.since and entry[1].startswith("Received ") and entry[1].endswith(suffix)]

    def forget_before(self, t):
        self.since = t


class Poller:
    """One thread that reads every member's output file as it grows."""

    def __init__(self):
        self.outputs = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stopping.wait(0.02):
            for output in list(self.outputs):
                output.poll()

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping.set()
        if self.thread.ident is not None:  # a setup that failed early never started it
            self.thread.join(timeout=5)


class Members(Group):
    """The members as the fault suite's group reads them (bursts per pair, waits for whole
    bursts, counts in a window), by member id; their processes are IceGrid's."""

    def __init__(self):  # Group's own set-up (its hosts, its local.cfg files) is not wanted here
        self.ids = []
        self.nodes = []  # outputs, as Group reads them
        self.size = 0

    def add(self, member_id, output):
        self.ids.append(member_id)
        self.nodes.append(output)
        self.size += 1
        return self.size - 1

    def node_id(self, index):
        return self.ids[index]

    def index(self, member_id):
        return self.ids.index(member_id)

    def bursts(self, receiver, sender):
        sender_id = self.ids[sender]
        return parse_bursts(self.nodes[receiver].lines_from(sender_id), sender_id)

    def forget_before(self, t):
        """Bursts before t are never asked for again: the reading stays short."""
        for output in self.nodes:
            output.forget_before(t)


def members_of(host, count=MEMBERS_PER_HOST):
    """(id, host, port) of the members deployed on a node host."""
    first = (NODE_HOSTS.index(host)) * MEMBERS_PER_HOST + 1
    return [(first + i, host, PORT + i) for i in range(count)]


def read_settings(path):
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                name, value = line.split("=", 1)
                settings[name.strip()] = value.strip()
    return settings


def make_descriptor(shipped, path, net, deployed, group, settings):
    """Writes to path the shipped descriptor for this test: its server template and property
    set as they are, the set's peers replaced by group's, settings added to the set, and its
    nodes replaced by the test's hosts with the deployed members. Returns the server id of each
    deployed member."""
    tree = ET.parse(shipped)
    app = tree.getroot().find("application")
    templates = app.findall("server-template")
    if len(templates) != 1:
        raise RuntimeError("%s has %d server templates, not one" % (shipped, len(templates)))
    template = templates[0]
    params = {p.get("name") for p in template.findall("parameter")}
    if params != {"id", "host", "port"}:
        raise RuntimeError("the template's parameters are %s, not id, host, port" % sorted(params))
    peers = app.find("properties")
    for prop in list(peers):
        if prop.get("name", "").startswith("Collab.Peer."):
            peers.remove(prop)
    for member_id, host, port in group:
        ET.SubElement(peers, "property", name="Collab.Peer.%d" % member_id,
                      value="%s:%d" % (net.address(host), port))
    for name, value in settings.items():
        ET.SubElement(peers, "property", name=name, value=value)
    for node in app.findall("node"):
        app.remove(node)
    for host in NODE_HOSTS:
        node = ET.SubElement(app, "node", name=node_name(host))
        for member_id, member_host, port in deployed:
            if member_host == host:
                ET.SubElement(node, "server-instance", template=template.get("id"), id=str(member_id),
                              host=net.address(host), port=str(port))
    tree.write(path, encoding="UTF-8", xml_declaration=True)
    server = template.find("server").get("id")
    return {m[0]: server.replace("${id}", str(m[0])) for m in deployed}


def running(pid):
    """Whether the process runs: a zombie that nobody has reaped yet has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[-1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


# Run inside a test host: for each port of HOST, what it says first to a client that says
# nothing (a plain Ice server sends its validation, "IceP...", at once; a TLS server waits for
# the client's hello), the TLS version of a handshake with the given certificate of the
# authority, and what the server says first over that TLS connection: its validation when it
# trusts the certificate, "" when it closes the connection, null when it says nothing at all.
PROBE = r"""
import json, socket, ssl, sys
ca, cert, key, host = sys.argv[1:5]
found = {}

def first_reply(tls):
    try:
        return tls.recv(4).decode("latin-1")
    except socket.timeout:
        return None
    except OSError:  # a reset or a TLS alert is a close as well
        return ""

for port in sys.argv[5:]:
    with socket.create_connection((host, int(port)), timeout=5) as plain:
        plain.settimeout(1.0)
        try:
            first = plain.recv(4)
        except (socket.timeout, OSError):
            first = b""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.load_verify_locations(ca)
    context.load_cert_chain(cert, key)
    version, reply = None, None
    try:
        with socket.create_connection((host, int(port)), timeout=5) as raw, context.wrap_socket(raw) as tls:
            version = tls.version()
            reply = first_reply(tls)
    except (OSError, ssl.SSLError):
        pass
    found[port] = [first.decode("latin-1"), version, reply]
print(json.dumps(found))
"""


def node_name(host):
    return "host%d" % host


def node_role(host):
    return "node-%d" % host


def nodes_only():
    """The registry's trust rule for its internal endpoint, where nodes open their sessions:
    the subjects of the nodes' certificates, and no other of the authority's."""
    return ";".join('CN="%s"' % node_name(h) for h in NODE_HOSTS)


def registry_only():
    """Each node's trust rule for its own endpoint, where the registry gives it its orders
    (load, start, stop a server): the registry's subject, and no other of the authority's."""
    return 'CN="%s"' % REGISTRY_SUBJECT


def over_tls(endpoints):
    """The endpoints (or a proxy's) with each tcp endpoint made ssl."""
    return re.sub(r"(^|:)\s*tcp ", r"\1ssl ", endpoints)


class GridCertificates:
    """A throwaway authority and the certificates it signs for the registry, each icegridnode
    (CN=its node name), icegridadmin and the members (which reach the registry to register
    their adapters, with a subject of their own that is no node's)."""

    def __init__(self, folder):
        self.dir = folder
        authority = testcerts.Authority(folder, "grid")
        self.ca = os.path.basename(authority.cert)
        self.files = {}
        subjects = {"registry": REGISTRY_SUBJECT, "admin": "admin", "member": MEMBER_SUBJECT}
        subjects.update({node_role(h): node_name(h) for h in NODE_HOSTS})
        for role, common_name in subjects.items():
            cert, key = authority.node(common_name, role)
            self.files[role] = (os.path.basename(cert), os.path.basename(key))
        # The members run as nobody and read their key by its file's permissions.
        for path in self.files["member"]:
            os.chmod(os.path.join(folder, path), 0o644)

    def settings(self, role):
        cert, key = self.files[role]
        return {"Ice.Plugin.IceSSL": TLS_PLUGIN, "IceSSL.DefaultDir": self.dir, "IceSSL.CAs": self.ca,
                "IceSSL.CertFile": cert, "IceSSL.KeyFile": key}

    def args(self, role):
        return ["--%s=%s" % item for item in self.settings(role).items()]

    def path(self, role):
        cert, key = self.files[role]
        return [os.path.join(self.dir, name) for name in (self.ca, cert, key)]


class Grid:
    """The registry, the icegridnodes and the members on the test hosts."""

    def __init__(self, binary, shipped, net):
        self.binary = binary
        self.shipped = shipped
        self.net = net
        registry = read_settings(os.path.join(shipped, "registry.cfg"))
        node = read_settings(os.path.join(shipped, "node.cfg"))
        self.top = tempfile.mkdtemp(prefix="cgrid-")
        os.chmod(self.top, 0o755)  # the nodes run the members as nobody
        self.password = secrets.token_hex(12)
        self.env = {k: v for k, v in os.environ.items() if k != "ICE_CONFIG"}
        self.env["PATH"] = os.path.dirname(binary) + os.pathsep + self.env.get("PATH", "")
        here = net.address(REGISTRY_HOST)
        self.certificates = GridCertificates(self._dir("tls"))
        # The shipped files' endpoints, moved from 127.0.0.1 to the registry's test host and made
        # ssl, as the hosts are beyond loopback; the plain locator is the one refused.
        self.plain_locator = node["Ice.Default.Locator"].replace("127.0.0.1", here)
        self.locator = over_tls(self.plain_locator)
        self.registry_args = [
            "--Ice.Config=" + os.path.join(shipped, "registry.cfg"),
            "--IceGrid.Registry.LMDB.Path=" + self._dir("registry"),
            "--IceGrid.Registry.AdminCryptPasswords=" + self._password_file(),
            "--IceSSL.TrustOnly.Server.IceGrid.Registry.Internal=" + nodes_only(),
        ] + self.certificates.args("registry")
        for name in ("Client", "Server", "Internal"):
            setting = "IceGrid.Registry.%s.Endpoints" % name
            self.registry_args.append("--%s=%s" % (setting, over_tls(registry[setting].replace("127.0.0.1", here))))
        self.registry = None
        self.nodes = {}
        self.node_started = []
        self.servers = {}
        self.outputs = {}
        self.poller = Poller()
        self.members = Members()
        self.deployed = []
        self.old = None
        self.group = [m for host in NODE_HOSTS for m in members_of(host)] + [(OLD_ID, REGISTRY_HOST, PORT)]

    def _dir(self, name, owner=None):
        path = os.path.join(self.top, name)
        os.makedirs(path, exist_ok=True)
        if owner is not None:
            os.chown(path, owner, owner)
        return path

    def _password_file(self):
        digest = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=self.password, text=True,
                                stdout=subprocess.PIPE, check=True, timeout=20).stdout.strip()
        path = os.path.join(self.top, "admin-passwords")
        with open(path, "w") as f:
            f.write("%s %s\n" % (ADMIN_USER, digest))
        return path

    def _process(self, host, tool, args, workdir):
        prefix = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []
        process = Node(shutil.which(tool), None, workdir=workdir, env=self.env,
                       prefix=prefix + self.net.exec_prefix(host), args=args)
        return process.start()

    def start_registry(self):
        self.registry = self._process(REGISTRY_HOST, "icegridregistry", self.registry_args, self.top)
        self.node_started.append(self.registry)
        answered = self.wait(lambda: not self.registry.running() or self.admin("application list").returncode == 0, 20)
        if not answered or not self.registry.running():
            raise RuntimeError("the registry did not answer: %s" % self.registry.errors()[-5:])

    def start_node(self, host, role=None, data=None, trace=()):
        """Starts the host's icegridnode with its own certificate, or (role, data) another
        certificate and data directory, and returns its process."""
        output = self._dir("output-%d" % host, owner=65534)
        shipped = read_settings(os.path.join(self.shipped, "node.cfg"))
        endpoints = over_tls(shipped["IceGrid.Node.Endpoints"].replace("127.0.0.1", self.net.address(host)))
        args = ["--Ice.Config=" + os.path.join(self.shipped, "node.cfg"),
                "--IceGrid.Node.Name=" + node_name(host),
                "--IceGrid.Node.Endpoints=" + endpoints,
                "--IceSSL.TrustOnly.Server.IceGrid.Node=" + registry_only(),
                "--Ice.Default.Locator=" + self.locator,
                "--IceGrid.Node.Data=" + self._dir(data or "node-%d" % host),
                "--IceGrid.Node.Output=" + output,
                "--IceGrid.Node.Trace.Activator=1"]  # its lines say how each member ended
        args += self.certificates.args(role or node_role(host)) + list(trace)
        process = self._process(host, "icegridnode", args, self.top)
        self.node_started.append(process)
        if role is None:
            self.nodes[host] = process
        return process

    def node_answers(self, name):
        return self.admin("node ping " + name).stdout.strip() == "node is up"

    def wait_nodes_up(self, limit=40.0):
        want = {node_name(h) for h in self.nodes}
        return self.wait(lambda: set(self.admin("node list").stdout.split()) >= want, limit)

    def admin(self, *commands, password=None, timeout=30, plain=False):
        args = self.net.exec_prefix(REGISTRY_HOST) + self.admin_command(password, plain)
        for command in commands:
            args += ["-e", command]
        try:
            return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=self.env, timeout=timeout)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(args, -1, "", "no answer within %d s" % timeout)

    def admin_command(self, password=None, plain=False):
        """icegridadmin over TLS, or (plain) over TCP without IceSSL, bounded in its connecting."""
        if plain:
            connection = ["--Ice.Default.Locator=" + self.plain_locator, "--Ice.Override.ConnectTimeout=3000",
                          "--Ice.RetryIntervals=-1"]
        else:
            connection = ["--Ice.Default.Locator=" + self.locator] + self.certificates.args("admin")
        return [shutil.which("icegridadmin")] + connection + [
            "-u", ADMIN_USER, "-p", self.password if password is None else password]

    def wait(self, predicate, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.2)
        return predicate()

    def deploy(self, deployed, update=False):
        path = os.path.join(self.top, "collab-group.xml")
        servers = make_descriptor(os.path.join(self.shipped, "collab-group.xml"), path,
                                  self.net, deployed, self.group, self.certificates.settings("member"))
        # An update keeps the running members: it changes their settings in place (they read
        # their peers at start only) and starts the members it adds.
        verb = "update --no-restart" if update else "add"
        result = self.admin("application %s %s" % (verb, path))
        if result.returncode != 0:
            raise RuntimeError("application %s: %s" % (verb, result.stderr.strip()))
        self.deployed = list(deployed)
        for member_id, host, _ in deployed:
            if member_id not in self.outputs:
                output = MemberOutput(os.path.join(self.top, "output-%d" % host, servers[member_id] + ".out"))
                self.outputs[member_id] = output
                self.servers[member_id] = servers[member_id]
                self.poller.outputs.append(output)
                self.members.add(member_id, output)

    def remove(self):
        """Removes the application: its icegridnodes stop every deployed member."""
        result = self.admin("application remove " + self.application())
        if result.returncode != 0:
            raise RuntimeError("application remove: %s" % result.stderr.strip())

    def application(self):
        app = ET.parse(os.path.join(self.shipped, "collab-group.xml")).getroot().find("application")
        return app.get("name")

    def start_old_member(self):
        node = Node(self.binary, config_text(OLD_ID, self.net.address(REGISTRY_HOST), PORT, self.group),
                    workdir=self._dir("old-member"), env=self.env,
                    prefix=self.net.exec_prefix(REGISTRY_HOST))
        self.old = node.start()
        self.members.add(OLD_ID, HandStarted(node))

    def errors_of(self, member_id):
        """The lines of a deployed member's standard error file, all its starts."""
        path = self.outputs[member_id].path[:-len(".out")] + ".err"
        try:
            with open(path, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def host_of(self, member_id):
        return next(host for m, host, _ in self.group if m == member_id)

    def termination(self, member_id, since, limit=5.0):
        """How the host's icegridnode saw the member end after since: "" for an exit with
        status 0, its "exit code = N" or "signal = NAME" line otherwise, None when it reported
        no end within limit seconds."""
        node = self.nodes[self.host_of(member_id)]
        mark = "detected termination of server `%s'" % self.servers[member_id]
        found = []

        def reported():
            lines = node.timed_errors()
            for i, (t, line) in enumerate(lines):
                if t >= since and line.endswith(mark):
                    after = lines[i + 1][1] if i + 1 < len(lines) else ""
                    found[:] = [after.strip() if after[:1].isspace() else ""]
                    return True
            return False

        return found[0] if self.wait(reported, limit) else None

    def member_pids(self, member_id):
        """The processes that run a member, found by the settings its icegridnode wrote for it
        under the node's data, without asking the registry."""
        mark = (os.path.join(self.top, "node-%d" % self.host_of(member_id), "servers", self.servers[member_id])
                + os.sep).encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if any(arg.startswith(b"--Ice.Config=") and mark in arg for arg in args):
                found.append(int(entry))
        return found

    def listening_ports(self, host, pid):
        """The TCP ports the process pid listens on in a test host."""
        result = subprocess.run(self.net.exec_prefix(host) + ["ss", "-Hltnp"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=20)
        return sorted({int(line.split()[3].rsplit(":", 1)[1]) for line in result.stdout.splitlines()
                       if "pid=%d," % pid in line})

    def probe(self, host, ports, role="admin"):
        """{port: (first bytes to a silent client, TLS version or None, first bytes over TLS or
        "" for a close or None for silence)} for ports of a test host, asked from the registry's
        host with role's certificate (an admin client's unless told)."""
        args = [sys.executable, "-c", PROBE] + self.certificates.path(role) + [self.net.address(host)]
        result = subprocess.run(self.net.exec_prefix(REGISTRY_HOST) + args + [str(p) for p in ports],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError("the probe of host %d failed: %s" % (host, result.stderr.strip()[-300:]))
        return {int(port): tuple(answer) for port, answer in json.loads(result.stdout).items()}

    def server_pid(self, member_id):
        result = self.admin("server pid " + self.servers[member_id])
        text = result.stdout.strip()
        return int(text) if result.returncode == 0 and text.isdigit() else None

    def server_state(self, member_id):
        return self.admin("server state " + self.servers[member_id]).stdout.strip()

    def timed_stop(self, member_id):
        """(seconds `server stop` took inside an admin session that is already open, so that
        the session's own start is not counted, or None when it did not return within 30 s;
        the session's error lines)."""
        session = subprocess.Popen(self.net.exec_prefix(REGISTRY_HOST) + self.admin_command(),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env=self.env)
        try:
            server = self.servers[member_id]
            reader = SessionReader(session)
            # "server pid" answers once the session is open, "server state" once the stop returned.
            ask(session, "server pid %s\n" % server)
            if reader.until(lambda line: line.isdigit(), 20) is None:
                return None, reader.errors
            began = time.monotonic()
            ask(session, "server stop %s\nserver state %s\n" % (server, server))
            if reader.until(STATE.match, 30) is None:
                return None, reader.errors
            return time.monotonic() - began, reader.errors
        finally:
            session.kill()
            session.wait(timeout=10)

    def stop_node(self, host):
        """SIGTERM to the host's icegridnode, as a service stop sends it; returns whether it
        exited (after stopping its members) within PROCESS_WAIT."""
        node = self.nodes[host]
        os.kill(node.pid(), signal.SIGTERM)
        return node.wait_exit(timeout=PROCESS_WAIT) is not None

    def kill_node(self, host, pids):
        """Kills, by pid, a host's icegridnode and the given members that outlived it."""
        self.nodes[host].signal(signal.SIGKILL)
        self.nodes[host].wait_exit(timeout=10)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.wait(lambda: not any(netlab.pid_alive(p) for p in pids), 10)

    def stop(self):
        self.poller.stop()
        if self.old:
            self.old.stop()
        for host, node in self.nodes.items():
            if node.running():
                os.kill(node.pid(), signal.SIGTERM)
        for node in self.nodes.values():
            node.wait_exit(timeout=PROCESS_WAIT)
        for process in self.node_started:
            process.stop()
        if os.environ.get("ICEGRID_LOGS"):
            self.save_logs(os.environ["ICEGRID_LOGS"])
        self.net.teardown()
        shutil.rmtree(self.top, ignore_errors=True)

    def save_logs(self, folder):
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(self.top):
            if name.startswith("output-"):
                shutil.copytree(os.path.join(self.top, name), os.path.join(folder, name), dirs_exist_ok=True)
        for number, process in enumerate(self.node_started + [self.old], 1):
            if process is None:
                continue
            for suffix, lines in (("out", process.timed_lines()), ("err", process.timed_errors())):
                with open(os.path.join(folder, "%02d-%s.%s" % (number, os.path.basename(process.binary), suffix)), "w") as f:
                    f.writelines("%.6f %s\n" % line for line in lines)


def ask(session, text):
    session.stdin.write(text.encode())
    session.stdin.flush()


# The first word of icegridadmin's answer to "server state".
STATE = re.compile(r"^(inactive|activating|active|deactivating|destroying|destroyed)\b")
PROMPT = ">>> "


class SessionReader:
    """Reads the lines an interactive icegridadmin prints (it prompts even on a pipe)."""

    def __init__(self, session):
        self.session = session
        self.rest = b""
        self.errors = []

    def until(self, wanted, limit):
        """The first line for which wanted holds, or None after limit seconds."""
        deadline = time.monotonic() + limit
        while True:
            *lines, self.rest = self.rest.split(b"\n")
            for raw in lines:
                line = raw.decode("utf-8", "replace")
                while line.startswith(PROMPT):
                    line = line[len(PROMPT):]
                if line.startswith("error:"):
                    self.errors.append(line)
                elif wanted(line):
                    return line
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.session.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.session.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.rest += chunk


class Checks:
    def __init__(self, grid):
        self.grid = grid
        self.members = grid.members
        self.failures = []

    def fail(self, text):
        print("FAIL: " + text)
        self.failures.append(text)

    def pairs_with(self, member_id):
        index = self.members.index(member_id)
        everyone = range(self.members.size)
        return [(index, o) for o in everyone if o != index] + [(o, index) for o in everyone if o != index]

    def all_pairs(self, without=()):
        among = [i for i in range(self.members.size) if self.members.ids[i] not in without]
        return self.members.pairs(among)

    def whole_since(self, name, pairs, since, limit):
        """Each pair gets a whole burst after since within limit seconds; a deployed sender
        stands once in each list (Collab.OneEntryPerContact from the property set)."""
        got = self.members.wait_pairs(pairs, since, limit)
        missing = [p for p, v in got.items() if v is None]
        if missing:
            self.fail("%s: no whole burst within %.0f s: %s" % (name, limit, self.members.names(missing)))
        twice = [p for p, v in got.items() if v and v[1] != 1 and self.members.ids[p[1]] != OLD_ID]
        if twice:
            self.fail("%s: each value came more than once: %s" % (name, self.members.names(twice)))
        slowest = max((v[0] for v in got.values() if v), default=0.0)
        print("%s: %d of %d pairs whole, the last %.1f s after the start" % (
            name, len(pairs) - len(missing), len(pairs), slowest))
        return not missing

    def all_bursts(self, name, pairs, start, window):
        expected = round(window / PERIOD)
        counts = self.members.count_in_window(pairs, start, start + window)
        short = [p for p, c in counts.items() if c[0] != expected or c[1]]
        for pair in short[:20]:
            whole, broken = counts[pair][:2]
            self.fail("%s: %s got %d whole bursts (of %d) and %d pieces" % (
                name, self.members.names([pair]), whole, expected, broken))
        print("%s: %d of %d pairs got all %d bursts" % (name, len(pairs) - len(short), len(pairs), expected))

    def deployed(self):
        """Returns whether the group came up whole: the cases after this one need it."""
        since = time.monotonic()
        name = "deployed group"
        refused = self.grid.admin("server list", password="not-" + self.grid.password)
        if refused.returncode == 0:
            self.fail("the registry opened an admin session for a wrong password")
        if not self.whole_since(name, self.all_pairs(), since, START_LIMIT):
            for member_id in self.grid.servers:
                print("member %d's standard error ends: %s" % (member_id, self.grid.errors_of(member_id)[-3:]))
            # what a member says before its settings take its standard error is the node's
            for host, node in sorted(self.grid.nodes.items()):
                print("host %d's icegridnode: %s" % (host, node.errors()[-4:]))
            return False
        start = wait_mid_second()
        time.sleep(4 * PERIOD + SETTLE)
        self.all_bursts(name, self.all_pairs(), start, 4 * PERIOD)
        return True

    def tls_only(self):
        """The registry's and the icegridnodes' ports speak TLS only, an icegridadmin over plain
        TCP is refused, a node's endpoint serves the registry's certificate only; a member's
        own port still answers plain Ice."""
        name = "TLS for the registry, its nodes and icegridadmin"
        plain = self.grid.admin("server list", plain=True)
        if plain.returncode == 0:
            self.fail("%s: an icegridadmin over plain TCP opened a session" % name)
        client_port = int(re.search(r"-p (\d+)", self.grid.locator).group(1))
        daemons = [(REGISTRY_HOST, "the registry", self.grid.registry.pid())]
        daemons += [(h, "host %d's icegridnode" % h, node.pid()) for h, node in sorted(self.grid.nodes.items())]
        probed = 0
        for host, what, pid in daemons:
            ports = self.grid.listening_ports(host, pid)
            if host == REGISTRY_HOST and client_port not in ports:
                self.fail("%s: the registry does not listen on its client port %d (it listens on %s)" % (
                    name, client_port, ports))
            if not ports:
                self.fail("%s: %s listens on no TCP port" % (name, what))
            for port, (first, version, _) in sorted(self.grid.probe(host, ports).items()):
                probed += 1
                if first:
                    self.fail("%s: %s's port %d answers plain Ice (%r)" % (name, what, port, first))
                if version is None:
                    self.fail("%s: %s's port %d completes no TLS handshake" % (name, what, port))
            if host != REGISTRY_HOST:
                self.registry_only_node(what, host, ports)
        member_id, host, port = members_of(NODE_HOSTS[0])[0]
        first, version, _ = self.grid.probe(host, [port])[port]
        if first != "IceP":
            self.fail("%s: member %d's own port does not answer plain Ice (%r, %s)" % (name, member_id, first, version))
        print("%s: %d ports of the registry and the nodes speak TLS only; plain TCP admin refused: %s" % (
            name, probed, plain.stderr.strip().splitlines()[-1:] if plain.returncode else "no"))

    def registry_only_node(self, what, host, ports):
        """A node's endpoint closes a TLS connection with the members' (or an admin's)
        certificate right after the handshake, before Ice's validation; with the registry's
        certificate it sends the validation."""
        name = "%s's endpoint trusts the registry only" % what
        failures = len(self.failures)
        for role, trusted in (("member", False), ("admin", False), ("registry", True)):
            for port, (_, version, reply) in sorted(self.grid.probe(host, ports, role).items()):
                if version is None:
                    self.fail("%s: no TLS handshake on port %d with the %s's certificate" % (name, port, role))
                elif trusted and reply != VALIDATION:
                    self.fail("%s: port %d sends no validation to the %s's certificate (%r)" % (
                        name, port, role, reply))
                elif not trusted and reply != "":
                    self.fail("%s: port %d does not close a connection with the %s's certificate (%r)" % (
                        name, port, role, reply))
        if len(self.failures) == failures:
            print("%s: ports %s close on the member's and the admin's certificates, "
                  "validate the registry's" % (name, ports))

    def killed(self, member_id):
        name = "member %d killed" % member_id
        before = self.grid.server_pid(member_id)
        if before is None:
            self.fail("%s: IceGrid knows no pid of it" % name)
            return
        self.members.forget_before(time.monotonic() - 1)
        since = time.monotonic()
        os.kill(before, signal.SIGKILL)
        again = self.grid.wait(lambda: self.grid.server_pid(member_id) not in (None, before), 20)
        if not again:
            self.fail("%s: IceGrid did not start it again within 20 s" % name)
            return
        self.whole_since(name, self.pairs_with(member_id), since, RESTART_BURSTS * PERIOD)

    def stopped(self, member_id):
        name = "member %d stopped" % member_id
        before = self.grid.server_pid(member_id)
        began = time.monotonic()
        took, errors = self.grid.timed_stop(member_id)
        if errors:
            self.fail("%s: icegridadmin said %s" % (name, "; ".join(errors)))
        if took is None:
            self.fail("%s: server stop did not return within 30 s" % name)
        elif took > STOP_LIMIT:
            self.fail("%s: server stop took %.2f s" % (name, took))
        else:
            print("%s: server stop returned in %.2f s" % (name, took))
        if before is not None and netlab.pid_alive(before):
            self.fail("%s: its process %d still runs after the stop" % (name, before))
        self.ended_in_order(name, [member_id], began)
        since = time.monotonic()
        if not self.grid.wait(lambda: self.grid.server_pid(member_id) not in (None, before), 20):
            self.fail("%s: IceGrid did not start it again within 20 s" % name)
            return
        self.whole_since(name + " and started again", self.pairs_with(member_id), since,
                         RESTART_BURSTS * PERIOD)

    def ended_in_order(self, name, member_ids, since):
        """Each member's icegridnode saw it exit with status 0 after since."""
        for member_id in member_ids:
            how = self.grid.termination(member_id, since)
            if how is None:
                self.fail("%s: the icegridnode reported no end of member %d" % (name, member_id))
            elif how:
                self.fail("%s: member %d ended with %s" % (name, member_id, how))

    def host_stopped(self, host):
        name = "host %d's icegridnode stopped" % host
        gone = [m[0] for m in members_of(host)]
        pids = [self.grid.server_pid(m) for m in gone]
        self.members.forget_before(time.monotonic() - 1)
        start = wait_mid_second()
        if not self.grid.stop_node(host):
            self.fail("%s: it did not exit within %.0f s" % (name, PROCESS_WAIT))
        running = [p for p in pids if p and netlab.pid_alive(p)]
        if running:
            self.fail("%s: its members' processes %s still run" % (name, running))
        self.ended_in_order(name, gone, start)
        # What is left is killed, so that the cases after this one start on a whole group.
        self.grid.kill_node(host, running)
        self.impostor_refused(host)
        time.sleep(max(0.0, start + HOST_WINDOW + SETTLE - time.monotonic()))
        self.all_bursts(name, self.all_pairs(without=gone), start, HOST_WINDOW)
        self.grid.start_node(host)
        since = time.monotonic()
        pairs = sorted({p for m in gone for p in self.pairs_with(m)})
        self.whole_since("host %d's icegridnode started again" % host, pairs, since, START_LIMIT)

    def impostor_refused(self, host):
        """While the host's node is down, an icegridnode of that node's name but with the
        members' certificate (of the same authority, not a node's): the registry refuses it on
        its internal endpoint, never takes it for that node and hands it no member's settings."""
        name = "an icegridnode with the members' certificate as %s" % node_name(host)
        failures = len(self.failures)
        data = "impostor-%d" % host
        # its session attempts traced, so that a refusal shows in its output
        impostor = self.grid.start_node(host, role="member", data=data,
                                        trace=["--IceGrid.Node.Trace.Replica=2"])
        try:
            taken = self.grid.wait(lambda: not impostor.running() or self.grid.node_answers(node_name(host)),
                                   IMPOSTOR_LIMIT)
            if not impostor.running():
                self.fail("%s: it exited at once: %s" % (name, impostor.errors()[-3:]))
            elif taken:
                self.fail("%s: the registry took it for that node" % name)
            if not any(REFUSED_SESSION in line for line in impostor.errors()):
                self.fail("%s: it never reported a session the registry refused: %s" % (
                    name, impostor.errors()[-3:]))
            if not self.grid.node_answers(node_name(NODE_HOSTS[0])):
                self.fail("%s: node ping does not tell a node that is up either" % name)
        finally:
            impostor.stop()
        servers = os.path.join(self.grid.top, data, "servers")
        handed = os.listdir(servers) if os.path.isdir(servers) else []
        if handed:
            self.fail("%s: the registry handed it the settings of %s" % (name, handed))
        if len(self.failures) == failures:
            print("%s: not taken for that node within %.0f s, no settings handed" % (name, IMPOSTOR_LIMIT))

    def node_killed(self, host):
        """SIGKILL to a host's icegridnode: its members end by themselves within ORPHAN_LIMIT,
        every other pair keeps all its bursts, and the node started again starts them again."""
        name = "host %d's icegridnode killed" % host
        gone = [m[0] for m in members_of(host)]
        pids = [self.grid.server_pid(m) for m in gone]
        if None in pids:
            known = len(gone) - pids.count(None)
            self.fail("%s: IceGrid knows the pids of %d of %d members" % (name, known, len(gone)))
            return
        self.members.forget_before(time.monotonic() - 1)
        start = wait_mid_second()
        node = self.grid.nodes[host]
        os.kill(node.pid(), signal.SIGKILL)
        node.wait_exit(timeout=10)
        if self.grid.wait(lambda: not any(running(p) for p in pids), ORPHAN_LIMIT):
            print("%s: its members ended %.1f s after it" % (name, time.monotonic() - start))
        else:
            still = [p for p in pids if running(p)]
            self.fail("%s: its members' processes %s still run %.0f s after it" % (name, still, ORPHAN_LIMIT))
            # killed, so that the node started again can start them again on their ports
            self.grid.kill_node(host, still)
        time.sleep(max(0.0, start + NODE_KILLED_WINDOW + SETTLE - time.monotonic()))
        self.all_bursts(name, self.all_pairs(without=gone), start, NODE_KILLED_WINDOW)
        self.grid.start_node(host)
        since = time.monotonic()
        pairs = sorted({p for m in gone for p in self.pairs_with(m)})
        self.whole_since("%s and started again" % name, pairs, since, START_LIMIT)

    def registry_stopped(self):
        """The registry stopped for REGISTRY_WINDOW: no pair loses a burst but those of a member
        killed meanwhile, which its icegridnode starts again and which is whole again with every
        other before the registry is back; once back, the registry knows the member's new pid."""
        name = "registry stopped for %.0f s" % REGISTRY_WINDOW
        victim = members_of(NODE_HOSTS[0])[1][0]
        before = self.grid.server_pid(victim)
        self.members.forget_before(time.monotonic() - 1)
        start = wait_mid_second()
        self.grid.registry.stop()
        self.killed_without_registry(victim, before, start)
        time.sleep(max(0.0, start + REGISTRY_WINDOW + SETTLE - time.monotonic()))
        self.all_bursts(name, self.all_pairs(without=[victim]), start, REGISTRY_WINDOW)
        self.grid.start_registry()
        if not self.grid.wait_nodes_up():
            self.fail("%s: not every icegridnode came back to the registry within 40 s" % name)
        running_as = self.grid.member_pids(victim)
        known = self.grid.server_pid(victim)
        if known not in running_as:
            self.fail("%s: the registry back gives member %d the pid %s; it runs as %s" % (
                name, victim, known, running_as))

    def killed_without_registry(self, member_id, before, start):
        """SIGKILL, by its pid, to a member while the registry is stopped: its icegridnode starts
        it again, it runs without the registry, and every pair with it is whole again while the
        registry is still away (the kill comes early enough in the window for that)."""
        name = "member %d killed with the registry stopped" % member_id
        found = self.grid.member_pids(member_id)
        if before is None or before not in found:
            self.fail("%s: its pid %s from IceGrid is not among its processes %s" % (name, before, found))
            return
        time.sleep(max(0.0, start + KILLED_INTO_WINDOW - time.monotonic()))
        since = time.monotonic()
        os.kill(before, signal.SIGKILL)
        if not self.grid.wait(lambda: any(p != before for p in self.grid.member_pids(member_id)), 20):
            self.fail("%s: its icegridnode did not start it again within 20 s" % name)
            return
        if not self.whole_since(name, self.pairs_with(member_id), since, RESTART_BURSTS * PERIOD):
            print("member %d's standard error ends: %s" % (member_id, self.grid.errors_of(member_id)[-4:]))
            host = self.grid.host_of(member_id)
            print("host %d's icegridnode: %s" % (host, self.grid.nodes[host].errors()[-6:]))

    def added(self):
        member_id, host, port = ADDED
        name = "member %d added" % member_id
        self.grid.group.append(ADDED)
        deployed = [m for h in NODE_HOSTS for m in members_of(h)] + [ADDED]
        pids = {m[0]: self.grid.server_pid(m[0]) for m in deployed[:-1]}
        self.members.forget_before(time.monotonic() - 1)
        since = time.monotonic()
        try:
            self.grid.deploy(deployed, update=True)
        except RuntimeError as error:
            self.fail("%s: %s" % (name, error))
            return
        self.whole_since(name, self.pairs_with(member_id), since, START_LIMIT)
        restarted = [m for m, pid in pids.items() if self.grid.server_pid(m) != pid]
        if restarted:
            self.fail("%s: the update started members %s again" % (name, restarted))

    def redeployed(self):
        """The application removed and added again, REDEPLOYS times: each time every deployed
        member starts at once and every pair of them is whole again, each value once."""
        deployed = list(self.grid.deployed)
        ids = {m[0] for m in deployed}
        pairs = self.all_pairs(without=[m for m in self.members.ids if m not in ids])
        for round_ in range(1, REDEPLOYS + 1):
            name = "application added again (%d of %d)" % (round_, REDEPLOYS)
            pids = [p for p in (self.grid.server_pid(m) for m in sorted(ids)) if p]
            if len(pids) != len(ids):
                self.fail("%s: IceGrid knows the pids of %d of %d members" % (name, len(pids), len(ids)))
            try:
                self.grid.remove()
            except RuntimeError as error:
                self.fail("%s: %s" % (name, error))
                return
            if not self.grid.wait(lambda: not any(netlab.pid_alive(p) for p in pids), PROCESS_WAIT):
                self.fail("%s: members still run %.0f s after the removal" % (name, PROCESS_WAIT))
                return
            self.members.forget_before(time.monotonic() - 1)
            since = time.monotonic()
            try:
                self.grid.deploy(deployed)
            except RuntimeError as error:
                self.fail("%s: %s" % (name, error))
                return
            if not self.whole_since(name, pairs, since, START_LIMIT):
                return


class Abandoned(Exception):
    pass


def run(binary, shipped):
    net = netlab.TestNet(1 + len(NODE_HOSTS))
    grid = Grid(binary, shipped, net)
    checks = Checks(grid)
    try:
        net.setup()
        grid.start_registry()
        for host in NODE_HOSTS:
            grid.start_node(host)
        if not grid.wait_nodes_up():
            raise RuntimeError("the icegridnodes did not all reach the registry: %s" % grid.admin("node list").stdout)
        grid.poller.start()
        grid.deploy([m for host in NODE_HOSTS for m in members_of(host)])
        grid.start_old_member()
        if not checks.deployed():
            raise Abandoned("the deployed group never came up whole; the other cases are left out")
        checks.tls_only()
        checks.killed(members_of(2)[0][0])
        checks.stopped(members_of(3)[1][0])
        checks.host_stopped(NODE_HOSTS[-1])
        checks.node_killed(NODE_HOSTS[-2])
        checks.registry_stopped()
        checks.added()
        checks.redeployed()
    except Abandoned as reason:
        checks.fail(str(reason))
    finally:
        grid.stop()
    print("icegrid group: %s" % ("FAILED" if checks.failures else "passed"))
    return 1 if checks.failures else 0


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("icegrid test skipped: needs root for network namespaces")
        return SKIP
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        print("icegrid test skipped: %s not found (scripts/test installs zeroc-icegrid and "
              "zeroc-ice-utils)" % ", ".join(missing))
        return SKIP
    if not netlab.netns_usable():
        print("icegrid test skipped: ip netns is not usable here")
        return SKIP
    for leftover in netlab.remove_leftovers():
        print("removed leftover namespace " + leftover)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(128 + 15))
    return run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))


if __name__ == "__main__":
    sys.exit(main())
