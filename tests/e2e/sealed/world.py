"""The sealed world: what one scenario file runs in.

Inside private mount, network and PID namespaces (entered by run.py), the
world

- mounts a private memory file system for all its files (keys, homes,
  logs), which disappears with the namespace whatever happens;
- brings loopback up and adds a veth pair holding 192.0.2.1/24 (TEST-NET-1).
  Nothing is ever sent there: GLib's resolver asks with AI_ADDRCONFIG, which
  ignores loopback, so without a non-loopback IPv4 address no name resolves
  in a web view at all;
- bind-mounts its own /etc/hosts (the platform's hosts -> 127.0.0.1),
  /etc/nsswitch.conf (host names from that file only) and /etc/resolv.conf
  (a name server on loopback, where nothing answers), so no lookup can leave;
- makes a throw-away CA and a certificate for every host, and bind-mounts a
  CA bundle with that CA appended over the system bundle;
- starts the stand-in platform server on 127.0.0.1:443.

Its programs start from an environment of the world's own, which keeps of
the caller's only the sanitizer settings (for a sanitized shell).
"""

import json
import os
import shutil

from .pki import make_pki
from .procs import run
from .server import Server

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
VETH = ("tkv0", "tkv1")
VETH_ADDRESS = "192.0.2.1/24"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The sanitizer settings of the caller (a sanitized build's tests set them)
# reach the world; only a sanitized shell reads them.
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


class Config:
    """Build settings and paths, from the file that CMake writes."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        self.path = os.path.abspath(path)
        self.shell = data["shell"]
        self.panel_host = data["panel_host"]
        self.platform_domain = data["platform_domain"]
        self.sibling_host = data["sibling_host"]
        self.artifacts = data["artifacts"]
        self.e2e_dir = data["e2e_dir"]

    @property
    def panel_address(self):
        """The built-in panel address of the shell."""
        return f"https://{self.panel_host}/app/mirel-full?standalone=1&sv=1.3.0.18"

    @property
    def hosts(self):
        """Every host that resolves to 127.0.0.1 in the world (panel host first)."""
        hosts = [self.panel_host, self.platform_domain, self.sibling_host,
                 f"a.b.{self.platform_domain}", "other.example"]
        return list(dict.fromkeys(hosts))


class World:
    def __init__(self, config, root):
        self.config = config
        self.root = root
        self.etc = os.path.join(root, "etc")
        self.pki_dir = os.path.join(root, "pki")
        self.server = None
        self.ca_pem = None

    def build(self):
        run(["mount", "-t", "tmpfs", "-o", "mode=0700,size=2g", "tovek-e2e", self.root])
        os.makedirs(self.etc)
        os.makedirs(os.path.join(self.root, "tmp"))
        self._network()
        self._name_service()
        self.ca_pem, cert, key = make_pki(self.pki_dir, self.config.hosts)
        self._ca_bundle()
        self.server = Server(os.path.join(self.root, "server"),
                             os.path.join(self.config.e2e_dir, "pages"), cert, key,
                             self.base_env())
        self.server.start()

    def tear_down(self):
        if self.server is not None:
            self.server.stop()

    def base_env(self):
        """The environment every program of the world starts from: nothing of
        the caller's (no proxy settings, no display, no bus) but its
        sanitizer settings."""
        env = {
            "PATH": PATH,
            "LANG": "C.UTF-8",
            "TMPDIR": os.path.join(self.root, "tmp"),
            # Keep GTK off the accessibility bus and dconf, which the private
            # session bus does not offer.
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
        }
        env.update({k: os.environ[k] for k in SANITIZER_VARIABLES if k in os.environ})
        return env

    def _network(self):
        a, b = VETH
        run(["ip", "link", "set", "lo", "up"])
        run(["ip", "link", "add", a, "type", "veth", "peer", "name", b])
        for dev in VETH:
            # No IPv6 on the pair: it would send router solicitations.
            with open(f"/proc/sys/net/ipv6/conf/{dev}/disable_ipv6", "w") as f:
                f.write("1")
        run(["ip", "addr", "add", VETH_ADDRESS, "dev", a])
        for dev in VETH:
            run(["ip", "link", "set", dev, "up"])

    def _name_service(self):
        hosts = os.path.join(self.etc, "hosts")
        with open(hosts, "w", encoding="ascii") as f:
            f.write("127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n")
            for host in self.config.hosts:
                f.write(f"127.0.0.1 {host}\n")
        nsswitch = os.path.join(self.etc, "nsswitch.conf")
        lines = []
        if os.path.exists("/etc/nsswitch.conf"):
            with open("/etc/nsswitch.conf", encoding="utf-8") as f:
                lines = [ln for ln in f.read().splitlines() if not ln.startswith("hosts:")]
        with open(nsswitch, "w", encoding="utf-8") as f:
            f.write("\n".join(lines + ["hosts: files"]) + "\n")
        resolv = os.path.join(self.etc, "resolv.conf")
        with open(resolv, "w", encoding="ascii") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        run(["mount", "--bind", hosts, "/etc/hosts"])
        for src, dst in ((nsswitch, "/etc/nsswitch.conf"), (resolv, "/etc/resolv.conf")):
            if os.path.exists(dst):  # absent, glibc asks loopback for names, then the file
                run(["mount", "--bind", src, dst])

    def _ca_bundle(self):
        if not os.path.isfile(SYSTEM_BUNDLE):
            raise RuntimeError(f"{SYSTEM_BUNDLE} is missing (package ca-certificates)")
        bundle = os.path.join(self.etc, "ca-certificates.crt")
        shutil.copyfile(SYSTEM_BUNDLE, bundle)
        with open(self.ca_pem, encoding="ascii") as ca, open(bundle, "a", encoding="ascii") as f:
            f.write("\n" + ca.read())
        run(["mount", "--bind", bundle, SYSTEM_BUNDLE])
