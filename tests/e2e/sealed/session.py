"""A fresh user session for one test: home and XDG directories, a private
D-Bus session bus, and gnome-keyring as the Secret Service, unlocked.

The bus activates no service on its own (its service directory is empty), so
a test without the keyring sees the vault as unavailable at once instead of
a prompt that nobody answers.
"""

import os
import secrets

from .procs import Proc, run, wait_until

SECRETS_NAME = "org.freedesktop.secrets"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Session:
    def __init__(self, work_dir, base_env, language="en"):
        self.work_dir = work_dir
        self.home = os.path.join(work_dir, "home")
        self.runtime = os.path.join(work_dir, "run")
        self.xdg = {
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
        }
        for d in [self.home, *self.xdg.values()]:
            os.makedirs(d, mode=0o700, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.base_env = dict(base_env)
        self.language = language
        self.bus = None
        self.bus_address = None
        self.keyring = None

    def env(self):
        """The environment of a desktop user of this session."""
        env = dict(self.base_env)
        env.update(self.xdg)
        env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "LANGUAGE": self.language,
            "LANG": "C.UTF-8",
        })
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def start_bus(self, timeout=10):
        services = os.path.join(self.work_dir, "dbus-services")
        os.makedirs(services, exist_ok=True)
        socket = os.path.join(self.runtime, "bus")
        config = os.path.join(self.work_dir, "session-bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG.format(socket=socket, services=services))
        self.bus = Proc("dbus-daemon", ["dbus-daemon", "--nofork", "--config-file", config],
                        env=self.env(), err_path=os.path.join(self.work_dir, "dbus.log"))
        self.bus_address = f"unix:path={socket}"
        wait_until(lambda: self._bus_answers(), timeout, "the session bus")

    def _bus_answers(self):
        if not self.bus.running():
            raise self.bus.exited_at_start()
        return self._dbus(["/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"],
                          "org.freedesktop.DBus") is not None

    def _dbus(self, call, dest):
        result = run(["dbus-send", "--session", "--print-reply", f"--dest={dest}", *call],
                     env=self.env(), timeout=5, check=False)
        return result.stdout.decode() if result.returncode == 0 else None

    def name_has_owner(self, name):
        out = self._dbus(["/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                          f"string:{name}"], "org.freedesktop.DBus")
        return out is not None and "boolean true" in out

    def start_keyring(self, timeout=15):
        """Starts gnome-keyring with a new login keyring, unlocked.

        The keyring's password is random and used once: gnome-keyring asks
        for a prompt when given an empty one.
        """
        password = _pipe_with(secrets.token_hex(16).encode())
        try:
            self.keyring = Proc("gnome-keyring-daemon", [
                "gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"],
                env=self.env(), stdin=password,
                out_path=os.path.join(self.work_dir, "keyring.out"),
                err_path=os.path.join(self.work_dir, "keyring.log"))
        finally:
            os.close(password)

        def ready():
            if not self.keyring.running():
                raise self.keyring.exited_at_start()
            if not self.name_has_owner(SECRETS_NAME):
                return False
            out = self._dbus(["/org/freedesktop/secrets",
                              "org.freedesktop.Secret.Service.ReadAlias", "string:default"],
                             SECRETS_NAME)
            return out is not None and "/collection/" in out
        wait_until(ready, timeout, "the unlocked keyring on the session bus")

    def stop_keyring(self):
        if self.keyring is not None:
            self.keyring.stop()
            self.keyring = None

    def stop(self):
        self.stop_keyring()
        if self.bus is not None:
            self.bus.stop()
            self.bus = None

    # Vault items (through libsecret's own command-line tool) -------------------

    def vault_read(self, **attributes):
        """The secret of the item with these attributes, or None."""
        result = run(["secret-tool", "lookup", *_flat(attributes)], env=self.env(), timeout=10,
                     check=False)
        return result.stdout.decode("utf-8") if result.returncode == 0 else None

    def vault_write(self, secret, label="e2e", **attributes):
        run(["secret-tool", "store", f"--label={label}", *_flat(attributes)], env=self.env(),
            input=secret.encode("utf-8"), timeout=10)

    def vault_delete(self, **attributes):
        run(["secret-tool", "clear", *_flat(attributes)], env=self.env(), timeout=10,
            check=False)


def _flat(attributes):
    out = []
    for k, v in attributes.items():
        out += [k, v]
    return out


def _pipe_with(data):
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return r
