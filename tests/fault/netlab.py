"""Test hosts in network namespaces: one namespace per node, each with one address on a
bridge that lives in a namespace of its own, so nothing is added to the machine's own
network. Faults are nftables drop rules inside a node's namespace.

Every name carries the pid of the run that made it (cfault-PID-...), so parallel runs do
not clash and leftovers of runs that died can be found and removed."""

import os
import re
import subprocess

SUBNET = "10.77.0"  # /24, exists only on the bridge inside the hub namespace
PREFIX = "cfault-"
NAME = re.compile(r"^cfault-(\d+)-\w+$")
RULES_TABLE = "collabfault"


def run(*args, check=True):
    result = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, timeout=20)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), result.stderr.strip()))
    return result


def namespaces():
    listing = run("ip", "netns", "list", check=False).stdout
    return [line.split()[0] for line in listing.splitlines() if line.strip()]


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def kill_processes_in(ns):
    """Kills, by pid, the processes still running in one of our namespaces."""
    for pid in run("ip", "netns", "pids", ns, check=False).stdout.split():
        try:
            os.kill(int(pid), 9)
        except (ProcessLookupError, ValueError):
            pass


def remove_leftovers(name=NAME):
    """Removes namespaces of earlier runs whose process is gone: those whose name matches
    name, with the run's pid as its first group."""
    removed = []
    for ns in namespaces():
        match = name.match(ns)
        if match and not pid_alive(int(match.group(1))):
            kill_processes_in(ns)
            run("ip", "netns", "delete", ns, check=False)
            removed.append(ns)
    return removed


def netns_usable():
    """Whether this process can make (and remove) a network namespace."""
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    try:
        if run("ip", "netns", "add", probe, check=False).returncode != 0:
            return False
    except OSError:
        return False  # no ip command
    run("ip", "netns", "delete", probe, check=False)
    return True


class TestNet:
    """A bridge in a hub namespace and one namespace per node, joined by veth pairs."""

    def __init__(self, count):
        tag = "%s%d" % (PREFIX, os.getpid())
        self.hub = tag + "-hub"
        self.hosts = ["%s-n%d" % (tag, i) for i in range(1, count + 1)]
        self.made = []

    def address(self, index):
        return "%s.%d" % (SUBNET, index + 1)

    def setup(self):
        self._add_namespace(self.hub)
        run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.hub, "link", "set", "br0", "up")
        for index, ns in enumerate(self.hosts):
            self._add_namespace(ns)
            port = "p%d" % (index + 1)
            run("ip", "-n", self.hub, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                "netns", ns)
            run("ip", "-n", self.hub, "link", "set", port, "master", "br0")
            run("ip", "-n", self.hub, "link", "set", port, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "addr", "add", self.address(index) + "/24", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
        return self

    def _add_namespace(self, ns):
        run("ip", "netns", "add", ns)
        self.made.append(ns)

    def exec_prefix(self, index):
        return ["ip", "netns", "exec", self.hosts[index]]

    def drop(self, index, peers=None):
        """Drops every packet of host index in both directions, or only those exchanged
        with the given peer indexes."""
        ns = self.hosts[index]
        if peers is None:
            match_in, match_out = 'iifname "eth0"', 'oifname "eth0"'
        else:
            addresses = ", ".join(self.address(p) for p in peers)
            match_in, match_out = "ip saddr { %s }" % addresses, "ip daddr { %s }" % addresses
        rules = ("table inet %s {\n"
                 " chain in { type filter hook input priority -10; %s drop; }\n"
                 " chain out { type filter hook output priority -10; %s drop; }\n"
                 "}\n") % (RULES_TABLE, match_in, match_out)
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True,
                       check=True, timeout=20)

    def undrop(self, index):
        run("ip", "netns", "exec", self.hosts[index], "nft", "delete", "table", "inet",
            RULES_TABLE, check=False)

    def teardown(self):
        """Removes every namespace this net made (their links, addresses and rules go with
        them); processes still inside are killed by pid first."""
        for ns in reversed(self.made):
            kill_processes_in(ns)
            run("ip", "netns", "delete", ns, check=False)
        self.made = []
