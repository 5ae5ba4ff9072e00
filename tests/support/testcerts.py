"""Test certificates made with the openssl command: an authority and the node certificates it
signs, each in a directory of the test's own."""

import os
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   timeout=60)


class Authority:
    """A self-signed authority in directory; node() makes a key and a certificate it signs."""

    def __init__(self, directory, name):
        self.dir = directory
        self.name = name
        self.cert = os.path.join(directory, name + "-ca.pem")
        self.key = os.path.join(directory, name + "-ca.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/O=Test group/CN=" + name,
                 cwd=directory)

    def node(self, common_name, file_name=None):
        """(certificate path, key path) of a node certificate with the given subject CN."""
        base = os.path.join(self.dir, "%s-%s" % (self.name, file_name or common_name))
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 base + ".key", "-out", base + ".csr", "-subj", "/O=Test group/CN=" + common_name, cwd=self.dir)
        _openssl("x509", "-req", "-in", base + ".csr", "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
                 "-out", base + ".pem", "-days", "2", cwd=self.dir)
        return base + ".pem", base + ".key"


def tls_settings(authority_cert, cert, key, verify_peer=2):
    """ICE_CONFIG lines for a node that speaks TLS with the given files."""
    return {"Collab.Transport": "ssl", "IceSSL.CAs": authority_cert, "IceSSL.CertFile": cert,
            "IceSSL.KeyFile": key, "IceSSL.VerifyPeer": str(verify_peer)}
