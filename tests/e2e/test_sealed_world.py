"""The harness itself: the sealed world resolves, trusts, serves, shows and
keeps secrets as the scenarios rely on, and leaves nothing behind."""

import contextlib
import errno
import http.client
import io
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import unittest
import urllib.error
import urllib.parse
import urllib.request

from sealed import SealedTestCase, WaitTimeout, redact, wait_until
from sealed.display import Display
from sealed.fakes import FakeProgram
from sealed.page_driver import PageDriver
from sealed.procs import Proc
from sealed.world import VETH_ADDRESS

HERE = os.path.dirname(os.path.abspath(__file__))
SEALED = os.path.join(HERE, "sealed")
# GLib, GTK and WebKit's introspection data come with Debian's interpreter.
GI_PYTHON = "/usr/bin/python3"

NO_REDIRECT = type("NoRedirect", (urllib.request.HTTPRedirectHandler,), {
    "redirect_request": lambda self, *a, **k: None})
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}), NO_REDIRECT)


def fetch(url, data=None, headers=None, method=None, timeout=10):
    """(status, headers, body text) of one https request with the system trust store."""
    body = None if data is None else json.dumps(data).encode("utf-8")
    req = urllib.request.Request(url, data=body, method=method, headers={
        "Content-Type": "application/json", **(headers or {})})
    try:
        with OPENER.open(req, timeout=timeout) as reply:
            return reply.status, reply.headers, reply.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode("utf-8")


def addrconfig_lookup(host, family=socket.AF_INET):
    """GLib's resolver asks for each address family apart, with AI_ADDRCONFIG."""
    infos = socket.getaddrinfo(host, 443, family, socket.SOCK_STREAM, 0, socket.AI_ADDRCONFIG)
    return sorted({info[4][0] for info in infos})


class HarnessCase(SealedTestCase):
    needs_shell = False  # the harness works without the shell binary


class NameService(HarnessCase):
    def test_every_world_host_resolves_to_loopback_with_addrconfig(self):
        for host in self.config.hosts:
            for family in (socket.AF_INET, socket.AF_UNSPEC):
                with self.subTest(host=host, family=family.name):
                    self.assertEqual(addrconfig_lookup(host, family), ["127.0.0.1"])

    def test_names_outside_the_hosts_file_do_not_resolve(self):
        for host in (f"unlisted.{self.config.platform_domain}", "example.com", "localhost.local"):
            with self.subTest(host=host):
                with self.assertRaises(socket.gaierror):
                    addrconfig_lookup(host)

    def test_addrconfig_lookups_fail_without_the_extra_interface(self):
        # A fresh network namespace with loopback only: the lookup that works
        # in the world fails there, which is why the world has a veth.
        script = ("import json, socket, subprocess, sys\n"
                  "subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)\n"
                  "out = {}\n"
                  "for flags in (0, socket.AI_ADDRCONFIG):\n"
                  "    try:\n"
                  "        socket.getaddrinfo(sys.argv[1], 443, socket.AF_INET,\n"
                  "                           socket.SOCK_STREAM, 0, flags)\n"
                  "        out[flags] = 'resolved'\n"
                  "    except socket.gaierror:\n"
                  "        out[flags] = 'failed'\n"
                  "print(json.dumps(out))\n")
        result = subprocess.run(["unshare", "--net", sys.executable, "-c", script,
                                 self.config.panel_host], capture_output=True, timeout=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = json.loads(result.stdout)
        self.assertEqual(out[str(0)], "resolved")
        self.assertEqual(out[str(socket.AI_ADDRCONFIG)], "failed")

    def test_no_route_leads_anywhere_but_loopback_and_the_test_net(self):
        routes = json.loads(subprocess.run(["ip", "-j", "route", "show", "table", "all"],
                                           capture_output=True, check=True).stdout)
        outside_lo = {r["dst"] for r in routes if r.get("dev") != "lo"}
        self.assertEqual(outside_lo, {"192.0.2.0/24", "192.0.2.1", "192.0.2.255"})
        addresses = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True,
                                              check=True).stdout)
        found = {(a["ifname"], i["local"]) for a in addresses for i in a.get("addr_info", [])}
        self.assertEqual({x for x in found if x[0] != "lo"},
                         {("tkv0", VETH_ADDRESS.split("/")[0])})


class Tls(HarnessCase):
    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_gets_the_panel_page_over_verified_tls(self):
        result = subprocess.run(["curl", "--silent", "--show-error", "--fail", "--max-time", "10",
                                 "--noproxy", "*", self.config.panel_address],
                                capture_output=True, timeout=20, env=self.world.base_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"<title>Tovek test panel</title>", result.stdout)
        seen = self.server.requests("GET", "/app/mirel-full")
        self.assertEqual(len(seen), 1)
        self.assertEqual(seen[0].host, self.config.panel_host)
        self.assertEqual(seen[0].query, "standalone=1&sv=1.3.0.18")
        self.assertIn("curl/", seen[0].header("user-agent"))

    def test_certificate_is_valid_for_every_world_host(self):
        for host in self.config.hosts:
            with self.subTest(host=host):
                status, _, body = fetch(f"https://{host}/e2e/plain.html")
                self.assertEqual(status, 200)
                self.assertIn("Tovek test page", body)

    def test_without_the_test_ca_the_server_is_not_trusted(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # verifies, trusts nothing
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection((self.config.panel_host, 443), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname=self.config.panel_host):
                    pass

    def test_a_name_the_certificate_does_not_hold_is_refused(self):
        context = ssl.create_default_context()
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="localhost"):
                    pass

    def test_glib_resolver_and_tls_reach_the_panel_host(self):
        result = subprocess.run(
            [GI_PYTHON, os.path.join(SEALED, "gio_probe.py"), self.config.panel_host,
             "/app/mirel-full?standalone=1&sv=1.3.0.18"],
            capture_output=True, timeout=30, env=self.session.env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout),
                         {"ok": True, "status_line": "HTTP/1.1 200 OK"})

    def test_a_bare_web_view_loads_the_panel_and_the_page_reports(self):
        env = self.shell_env({"WEBKIT_DISABLE_DMABUF_RENDERER": "1",
                              "WEBKIT_DISABLE_COMPOSITING_MODE": "1"})
        probe = Proc("webview probe", [GI_PYTHON, os.path.join(SEALED, "webview_probe.py"),
                                       self.config.panel_address], env=env,
                     out_path=os.path.join(self.work_dir, "probe.out"),
                     err_path=os.path.join(self.work_dir, "probe.err"))
        self.addCleanup(probe.stop)
        try:
            report = self.server.wait_for_report(lambda d: d["event"] == "load", timeout=60)
        except WaitTimeout:
            self.fail("no report from the page; probe said: " + probe.read_out()[-2000:])
        self.assertEqual(report["href"], self.config.panel_address)
        self.assertEqual(report["title"], "Tovek test panel")
        self.assertIs(report["signed_in"], False)
        self.assertIs(report["panel_url"], None)  # a bare web view adds no globals
        entry = self.server.reports()[0]
        self.assertIn("AppleWebKit", entry["user_agent"])
        self.assertEqual(entry["host"], self.config.panel_host)
        # The page's heading colour (#1d6f42) is on the screen.
        window = self.display.wait_for_window(lambda w: w.title == "webview probe",
                                              what="the probe's window")

        def heading_shown():
            return (29, 111, 66) in self.screenshot("webview-probe").colors(window.geometry)
        wait_until(heading_shown, 20, "the panel's heading on the screen", interval=0.5)


class StandInServer(HarnessCase):
    def url(self, path, host=None):
        return f"https://{host or self.config.panel_host}{path}"

    def test_sign_in_api_rotates_tickets_and_logs_out_everywhere(self):
        account = self.server.create_account("user-1")
        status, _, body = fetch(self.url("/api/auth/refresh"),
                                {"refreshToken": account.refresh_token})
        self.assertEqual(status, 200)
        pair = json.loads(body)
        self.assertEqual(set(pair), {"token", "refreshToken"})
        self.assertNotEqual(pair["refreshToken"], account.refresh_token)
        # The presented refresh token is spent.
        status, _, _ = fetch(self.url("/api/auth/refresh"),
                             {"refreshToken": account.refresh_token})
        self.assertEqual(status, 401)

        status, _, body = fetch(self.url("/api/sso/ticket"), {"panel": "duvo-desktop"},
                                {"Authorization": "Bearer " + pair["token"]})
        self.assertEqual(status, 200)
        ticket = json.loads(body)["ticket"]
        self.assertGreaterEqual(len(ticket), 16)
        status, _, _ = fetch(self.url("/api/sso/ticket"), {"panel": "duvo-desktop"},
                             {"Authorization": "Bearer not-a-token"})
        self.assertEqual(status, 401)

        status, _, body = fetch(self.url("/api/sso/client-session"), {"ticket": ticket})
        self.assertEqual(status, 200)
        session = json.loads(body)
        self.assertEqual(session["user"], {"id": "user-1"})
        # A ticket is good for one use only.
        status, _, _ = fetch(self.url("/api/sso/client-session"), {"ticket": ticket})
        self.assertEqual(status, 401)

        status, _, _ = fetch(self.url("/api/auth/logout"),
                             {"refreshToken": session["refreshToken"], "everywhere": True})
        self.assertEqual(status, 200)
        for token in (pair["refreshToken"], session["refreshToken"]):
            status, _, _ = fetch(self.url("/api/auth/refresh"), {"refreshToken": token})
            self.assertEqual(status, 401)

        seen = self.server.requests("POST", "/api/sso/ticket")
        self.assertEqual(len(seen), 2)
        self.assertEqual(seen[0].header("authorization"), "Bearer " + pair["token"])
        self.assertEqual(seen[0].json(), {"panel": "duvo-desktop"})
        self.assertEqual(seen[0].header("content-type"), "application/json")
        self.assertEqual([r.path for r in self.server.requests("POST")].count(
            "/api/auth/refresh"), 4)

    def test_session_address_sets_a_cookie_and_redirects_to_the_next_path(self):
        self.server.create_account("user-2")
        ticket = self.server.issue_ticket("user-2")
        next_path = "/app/mirel-full?standalone=1&sv=1.3.0.18"
        query = urllib.parse.urlencode({"ticket": ticket, "next": next_path})
        status, headers, _ = fetch(self.url(f"/api/sso/session?{query}"))
        self.assertEqual(status, 302)
        self.assertEqual(headers["Location"], next_path)
        cookie = headers["Set-Cookie"]
        self.assertRegex(cookie, r"^tk_session=[^;]+; Path=/; Secure; HttpOnly; SameSite=Lax$")
        status, _, body = fetch(self.url("/api/me"), headers={"Cookie": cookie.split(";")[0]})
        self.assertEqual(json.loads(body), {"signed_in": True, "user_id": "user-2"})
        status, _, body = fetch(self.url("/api/me"))
        self.assertEqual(json.loads(body), {"signed_in": False})
        status, _, _ = fetch(self.url(f"/api/sso/session?{query}"))  # spent ticket
        self.assertEqual(status, 403)

    def test_session_address_never_redirects_off_the_host(self):
        self.server.create_account("user-3")
        for next_path in ("//other.example/x", "https://other.example/", "/\\other.example",
                          "", "app", "/ok\r\nSet-Cookie: x=1"):
            with self.subTest(next=next_path):
                query = urllib.parse.urlencode({"ticket": self.server.issue_ticket("user-3"),
                                                "next": next_path})
                status, headers, _ = fetch(self.url(f"/api/sso/session?{query}"))
                self.assertEqual(status, 302)
                self.assertEqual(headers["Location"], "/")

    def test_rules_replace_status_and_body_for_a_number_of_requests(self):
        self.server.set_rule("/api/auth/refresh", status=500, body="down", times=1)
        self.server.set_rule("/api/sso/ticket", method="POST", json_body={"ticket": "short"})
        self.assertEqual(fetch(self.url("/api/auth/refresh"), {"refreshToken": "x" * 20})[0],
                         500)
        # The rule was for one request only; then the platform answers again.
        self.assertEqual(fetch(self.url("/api/auth/refresh"), {"refreshToken": "x" * 20})[0],
                         401)
        status, headers, body = fetch(self.url("/api/sso/ticket"), {"panel": "duvo-desktop"})
        self.assertEqual((status, json.loads(body)), (200, {"ticket": "short"}))
        self.assertEqual(headers["Content-Type"], "application/json")
        # Requests are recorded whatever the rule made of them.
        self.assertEqual(len(self.server.requests("POST", "/api/auth/refresh")), 2)

    def test_rules_can_delay_drop_or_never_answer(self):
        self.server.set_rule("/api/auth/refresh", close=True, times=1)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            fetch(self.url("/api/auth/refresh"), {})
        self.server.set_rule("/api/auth/logout", silent=True)
        with self.assertRaises((TimeoutError, socket.timeout, urllib.error.URLError)):
            fetch(self.url("/api/auth/logout"), {}, timeout=1.5)
        self.server.set_rule("/api/sso/ticket", stall_body=True,
                             json_body={"ticket": "t" * 32})
        conn = http.client.HTTPSConnection(self.config.panel_host, 443, timeout=1.5,
                                           context=ssl.create_default_context())
        conn.request("POST", "/api/sso/ticket", body="{}")
        reply = conn.getresponse()  # the head arrives ...
        self.assertEqual(reply.status, 200)
        with self.assertRaises((TimeoutError, socket.timeout)):
            reply.read()  # ... the body never does
        conn.close()
        self.server.set_rule("/api/sso/client-session", delay=0.5, status=204)
        self.assertEqual(fetch(self.url("/api/sso/client-session"), {})[0], 204)
        self.server.clear_rules()
        self.assertEqual(fetch(self.url("/api/auth/logout"), {})[0], 200)

    def test_a_reply_leaves_in_one_piece(self):
        # A head and a body written apart wait for the client's delayed
        # acknowledgement (Nagle), some 40 ms per reply, which every timing
        # taken in the world would carry. Written at once, a small reply is
        # one TLS record, which one read returns whole.
        host = self.config.panel_host
        requests = [
            f"GET /e2e/plain.html HTTP/1.1\r\nHost: {host}\r\n\r\n",
            f"POST /api/auth/refresh HTTP/1.1\r\nHost: {host}\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
            f"GET /e2e/none-such HTTP/1.1\r\nHost: {host}\r\n\r\n",
        ]
        context = ssl.create_default_context()
        with socket.create_connection(("127.0.0.1", 443), timeout=5) as raw, \
                context.wrap_socket(raw, server_hostname=host) as tls:
            for request in requests:  # one kept-alive connection
                with self.subTest(request=request.split("\r\n")[0]):
                    tls.sendall(request.encode("ascii"))
                    head, _, body = tls.recv(1 << 16).partition(b"\r\n\r\n")
                    length = re.search(rb"\r\nContent-Length: (\d+)", head, re.I)
                    self.assertIsNotNone(length, head)
                    self.assertGreater(int(length.group(1)), 0)
                    self.assertEqual(len(body), int(length.group(1)))

    def test_stop_and_start_keep_accounts_and_records(self):
        account = self.server.create_account("user-4")
        fetch(self.url("/e2e/plain.html"))
        self.server.stop()
        with self.assertRaises(urllib.error.URLError) as caught:
            fetch(self.url("/e2e/plain.html"))
        self.assertIsInstance(caught.exception.reason, ConnectionRefusedError)
        self.server.start()
        status, _, _ = fetch(self.url("/api/auth/refresh"),
                             {"refreshToken": account.refresh_token})
        self.assertEqual(status, 200)
        self.assertEqual([r.path for r in self.server.requests()],
                         ["/e2e/plain.html", "/api/auth/refresh"])

    def test_pages_added_by_a_scenario_are_served_per_host(self):
        self.server.put_page("/x/only-here", "<p>here</p>", host="other.example")
        self.server.put_page("/x/everywhere", "{}", content_type="application/json")
        self.assertEqual(fetch(self.url("/x/only-here", "other.example"))[0], 200)
        self.assertEqual(fetch(self.url("/x/only-here"))[0], 404)
        status, headers, body = fetch(self.url("/x/everywhere", "a.b." +
                                               self.config.platform_domain))
        self.assertEqual((status, body, headers["Content-Type"]), (200, "{}",
                                                                   "application/json"))
        for path in ("/../run.py", "/e2e/%2e%2e/%2e%2e/run.py", "/e2e/../../run.py"):
            with self.subTest(path=path):
                self.assertEqual(fetch(self.url(path))[0], 404)

    def test_page_reports_are_kept_apart_from_requests(self):
        status, _, _ = fetch(self.url("/__report", "other.example"), {"event": "hello", "n": 1})
        self.assertEqual(status, 204)
        data = self.server.wait_for_report(lambda d: d["event"] == "hello", timeout=5)
        self.assertEqual(data, {"event": "hello", "n": 1})
        self.assertEqual(self.server.reports()[0]["host"], "other.example")
        self.assertEqual(self.server.requests(), [])

    def test_reset_forgets_everything(self):
        account = self.server.create_account("user-5")
        self.server.set_rule("/e2e/plain.html", status=500)
        fetch(self.url("/e2e/plain.html"))
        self.server.reset()
        self.assertEqual(self.server.requests(), [])
        self.assertEqual(self.server.accounts(), {})
        self.assertEqual(fetch(self.url("/e2e/plain.html"))[0], 200)
        self.assertEqual(fetch(self.url("/api/auth/refresh"),
                               {"refreshToken": account.refresh_token})[0], 401)


class Secrets(HarnessCase):
    def test_issued_and_registered_values_are_masked(self):
        account = self.server.create_account("user-6")
        _, _, body = fetch(f"https://{self.config.panel_host}/api/auth/refresh",
                           {"refreshToken": account.refresh_token})
        rotated = json.loads(body)["refreshToken"]  # issued by the server, never registered
        text = f"a={account.access_token} b={rotated} c=plain"
        masked = redact.redact(text)
        self.assertNotIn(account.access_token, masked)
        self.assertNotIn(rotated, masked)
        self.assertIn("c=plain", masked)
        self.assertNotIn(account.refresh_token, repr(account))

    def test_credential_shapes_are_masked_even_when_unknown(self):
        cases = {
            "Authorization: Bearer abcdefghijklmnop": "abcdefghijklmnop",
            '{"refreshToken":"zzzzyyyyxxxxwwww"}': "zzzzyyyyxxxxwwww",
            "/api/sso/session?ticket=qqqqrrrrsssstttt&next=%2F": "qqqqrrrrsssstttt",
            "Cookie: tk_session=ppppoooonnnnmmmm": "ppppoooonnnnmmmm",
        }
        for text, secret in cases.items():
            with self.subTest(text=text[:20]):
                self.assertNotIn(secret, redact.redact(text))
        self.assertEqual(redact.redact("start: own sign-in (no-record)"),
                         "start: own sign-in (no-record)")

    def test_a_recorded_request_prints_without_its_credentials(self):
        account = self.server.create_account("user-7")
        fetch(f"https://{self.config.panel_host}/api/sso/ticket", {"panel": "duvo-desktop"},
              {"Authorization": "Bearer " + account.access_token})
        seen = self.server.requests("POST", "/api/sso/ticket")[0]
        self.assertNotIn(account.access_token, repr(seen))
        self.assertNotIn(account.access_token, str([seen]))
        self.assertEqual(seen.header("Authorization"), "Bearer " + account.access_token)


class Desktop(HarnessCase):
    def test_windows_are_found_described_shot_and_closed(self):
        client = Proc("xmessage", ["xmessage", "-name", "tkprobe", "-title", "probe window",
                                   "-geometry", "400x200+100+100", "hello from the probe"],
                      env=self.display.env(), err_path=os.path.join(self.work_dir, "xmessage.log"))
        self.addCleanup(client.stop)
        try:
            window = self.display.wait_for_window(
                lambda w: w.wm_class == ("tkprobe", "Xmessage"), what="the xmessage window")
        except WaitTimeout as e:
            self.fail(f"{e}; on display {self.display.name} xmessage (exit code {client.poll()}) "
                      f"said: {client.read_err()[-800:]!r}")
        self.assertEqual(window.title, "probe window")
        self.assertTrue(window.viewable)
        _, _, width, height = window.geometry
        self.assertGreater(width, 50)
        self.assertGreater(height, 20)
        self.assertFalse(window.maximized)
        shot = self.screenshot("xmessage")
        self.assertEqual((shot.width, shot.height), (1600, 1000))
        self.assertGreater(len(shot.colors(window.geometry)), 1)  # text on a background
        self.assertTrue(os.path.getsize(shot.path) > 0)
        window.close()
        client.wait(10, "xmessage to close")
        self.display.wait_for_no_window(lambda w: w.id == window.id)

    def test_a_display_whose_xvfb_gives_up_is_started_again_within_the_limit(self):
        real = shutil.which("Xvfb", path=self.world.base_env()["PATH"])
        for gives_up, limit, starts in ((1, 20, True), (3, 20, True), (1000, 2, False)):
            with self.subTest(gives_up=gives_up, limit=limit):
                work = os.path.join(self.work_dir, f"display-{gives_up}")
                fake_bin = os.path.join(work, "bin")
                os.makedirs(fake_bin)
                count = os.path.join(work, "tries")
                # An Xvfb that loses the race for a number its first tries, as
                # one does when another world took that number a moment before.
                with open(os.path.join(fake_bin, "Xvfb"), "w", encoding="utf-8") as f:
                    f.write(f"#!/bin/sh\necho x >> '{count}'\n"
                            f"if [ $(wc -l < '{count}') -le {gives_up} ]; then\n"
                            "  echo 'Server is already active for display 0' >&2; exit 1\nfi\n"
                            f"exec '{real}' \"$@\"\n")
                os.chmod(os.path.join(fake_bin, "Xvfb"), 0o755)
                env = self.world.base_env()
                env["PATH"] = fake_bin + os.pathsep + env["PATH"]
                display = Display(work, env, self.artifacts_dir)
                self.addCleanup(display.stop)
                if starts:
                    display.start(timeout=limit)
                    with open(count, encoding="ascii") as f:
                        self.assertEqual(len(f.read().split()), gives_up + 1)
                    self.assertEqual(display.windows(), [])  # the display answers
                    display.stop()
                else:
                    with self.assertRaises(RuntimeError) as raised:
                        display.start(timeout=limit)
                    self.assertIn("Xvfb did not start within 2 s", str(raised.exception))
                    self.assertIn("Server is already active", str(raised.exception))

    def test_session_keyring_is_unlocked_and_lives_in_a_fresh_home(self):
        self.assertIsNone(self.session.vault_read(service="ir.e2e.check", username="u"))
        self.session.vault_write("value-one", service="ir.e2e.check", username="u")
        self.assertEqual(self.session.vault_read(service="ir.e2e.check", username="u"),
                         "value-one")
        self.session.vault_delete(service="ir.e2e.check", username="u")
        self.assertIsNone(self.session.vault_read(service="ir.e2e.check", username="u"))
        keyrings = os.path.join(self.session.home, ".local", "share", "keyrings")
        self.assertIn("login.keyring", os.listdir(keyrings))


class NoKeyring(HarnessCase):
    keyring = False

    def test_without_the_keyring_nothing_answers_for_secrets(self):
        self.assertFalse(self.session.name_has_owner("org.freedesktop.secrets"))
        result = subprocess.run(["secret-tool", "lookup", "service", "x"], capture_output=True,
                                timeout=10, env=self.session.env())
        self.assertNotEqual(result.returncode, 0)
        # Nothing was started on demand either.
        self.assertFalse(self.session.name_has_owner("org.freedesktop.secrets"))


class Helpers(HarnessCase):
    def test_fake_programs_are_on_the_shells_path_and_record_their_calls(self):
        reg = self.fake_program("reg", stdout="    Installer Language    REG_SZ    1065\n")
        env = self.shell_env(display=False)
        result = subprocess.run(["reg", "query", "HKCU\\Software\\x", "/v", "Installer Language"],
                                capture_output=True, env=env, timeout=10)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode().split()[-1], "1065")
        self.assertEqual(reg.calls(), [["query", "HKCU\\Software\\x", "/v",
                                        "Installer Language"]])
        self.fake_program("spd-say", exit_code=3)
        self.assertEqual(subprocess.run(["spd-say", "x"], env=env, timeout=10).returncode, 3)

    def test_sanitizer_settings_reach_the_shell_with_the_tests_report_path(self):
        probe = self.fake_program("probe")
        subprocess.run(["probe"], env=self.shell_env(display=False), timeout=10, check=True)
        env = probe.invocations()[0]["env"]
        log_path = "log_path=" + os.path.join(self.sanitizer_dir, "report")
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            with self.subTest(name=name):
                given = os.environ.get(name)  # the caller's, passed through the world
                self.assertEqual(env[name], f"{given}:{log_path}" if given else log_path)

    def test_sanitizer_reports_fail_the_test_only_with_a_frame_of_the_project(self):
        source = os.path.dirname(os.path.dirname(os.path.abspath(self.config.e2e_dir)))
        engine = ("    #0 0x7f01 in __interceptor_malloc ../../src/libsanitizer/asan/x.cpp:69\n"
                  "    #1 0x7f02 in FcPatternCreate (/lib/x86_64-linux-gnu/libfontconfig.so.1+0x1)\n")
        cases = [
            ("engine only", engine, False),
            ("source file", engine + f"    #2 0x5501 in run {source}/src/main/setup.cpp:12\n", True),
            ("namespace", engine + "    #2 0x5501 in tovek::shell::setup_app(int) x.cpp:3\n", True),
            ("binary", engine + f"    #2 0x5501  ({self.config.shell}+0x1234)\n", True),
            ("ub location", f"{source}/src/url/url.cpp:40:7: runtime error: shift exponent\n",
             True),
        ]
        for what, frames, fails in cases:
            with self.subTest(what):
                os.makedirs(self.sanitizer_dir, exist_ok=True)
                report = os.path.join(self.sanitizer_dir, "report.4242")
                text = "==4242==ERROR: LeakSanitizer: detected memory leaks\n" + frames
                with open(report, "w", encoding="utf-8") as f:
                    f.write(text)
                shown = io.StringIO()
                try:
                    with contextlib.redirect_stderr(shown):
                        if fails:
                            with self.assertRaisesRegex(AssertionError, "frame of the project"):
                                self._check_sanitizer_reports()
                        else:
                            self._check_sanitizer_reports()
                    # A report that does not fail the test is still shown.
                    self.assertEqual("outside the project's code" in shown.getvalue(), not fails)
                    kept = os.path.join(self.artifacts_dir, "sanitizer-report.4242")
                    with open(kept, encoding="utf-8") as f:
                        self.assertEqual(f.read(), text)
                finally:
                    os.remove(report)

    def plant_on_the_machine(self, names):
        """Installs recording programs `names` in /usr/local/bin of this world
        only (a bind mount over it, undone when the test ends), as if the
        machine had them; answers them by name."""
        machine = "/usr/local/bin"
        planted_dir = os.path.join(self.work_dir, "machine-bin")
        os.makedirs(planted_dir)
        for entry in os.listdir(machine) if os.path.isdir(machine) else []:
            os.symlink(os.path.join(machine, entry), os.path.join(planted_dir, entry))
        planted = {}
        for name in names:
            if os.path.lexists(os.path.join(planted_dir, name)):
                os.remove(os.path.join(planted_dir, name))
            planted[name] = FakeProgram(planted_dir, name)
        subprocess.run(["mount", "--bind", planted_dir, machine], check=True, timeout=10)
        self.addCleanup(subprocess.run, ["umount", machine], check=True, timeout=10)
        return planted

    def test_the_shell_starts_only_the_programs_the_test_provides(self):
        names = ["reg", "which", "spd-say", "xdg-open", "cmd"]
        planted = self.plant_on_the_machine(names)
        # The world's own programs still find the machine's.
        self.assertEqual(shutil.which("xdg-open", path=self.world.base_env()["PATH"]),
                         "/usr/local/bin/xdg-open")
        for name in names:
            with self.subTest(name=name):
                self.assertIsNone(shutil.which(name, path=self.shell_env(display=False)["PATH"]))
        fake = self.fake_program("which")
        self.assertEqual(shutil.which("which", path=self.shell_env(display=False)["PATH"]),
                         fake.path)
        os.remove(fake.path)

        # The real shell: the boot language (reg), the speech probe (which),
        # a .deb (xdg-open) and an .exe (cmd) all find nothing.
        PageDriver.install(self.server)
        shell = self.start_shell()
        page = PageDriver(self.server, "main").attach()
        result = page.invoke("tts_available")
        self.assertTrue(result.ok, result.error)
        self.assertIs(result.value, False)
        directory = os.path.join(self.tmp_dir, "tovek-update")
        for filename in ("tool.deb", "Setup.exe"):
            with self.subTest(filename=filename):
                begun = page.invoke("tovek_update_begin", {"filename": filename})
                self.assertEqual((begun.ok, begun.value), (True, os.path.join(directory, filename)))
                self.assertTrue(page.invoke("tovek_update_chunk", {"data": "QUJD"}).ok)
                installed = page.invoke("tovek_update_install")
                self.assertEqual((installed.ok, installed.error),
                                 (False, "Failed to start installer: " + os.strerror(errno.ENOENT)))
        self.assertTrue(shell.running())
        self.assertEqual({name: p.calls() for name, p in planted.items()},
                         {name: [] for name in names})

    def test_signin_dir_follows_the_home_hash(self):
        run = self.session.env()["XDG_RUNTIME_DIR"]
        cases = [({"HOME": "", "XDG_RUNTIME_DIR": run}, f"{run}/tovek-signin-84222325"),
                 ({"HOME": "abc", "XDG_RUNTIME_DIR": run}, f"{run}/tovek-signin-0541574b"),
                 ({"HOME": "/home/user", "XDG_RUNTIME_DIR": run}, f"{run}/tovek-signin-09ba673d"),
                 ({"HOME": "abc", "TOVEK_SIGNIN_DIR": "rel/dir"}, "rel/dir")]
        for env, expected in cases:
            with self.subTest(env=env):
                self.assertEqual(self.signin_dir(env), expected)


class Cleanup(HarnessCase):
    """A world inside this one, run by run.py itself, ends without a trace."""

    def nested_run(self, mode):
        out = os.path.join(self.work_dir, f"nested-{mode}.json")
        env = dict(os.environ, TOVEK_E2E_FIXTURE_OUT=out, TOVEK_E2E_FIXTURE_MODE=mode)
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "run.py"), "--config",
                                 self.config.path, "fixtures/nested_world.py"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, out

    def world_processes(self, root):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read()
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if root.encode() in environ or root.encode() in cmdline:
                found.append(int(pid))
        return found

    def wait_for_nested(self, out):
        def started():
            try:
                with open(out, encoding="utf-8") as f:
                    return json.load(f)
            except (FileNotFoundError, ValueError):
                return None
        return wait_until(started, 60, "the nested world to start its parts")

    def test_a_failing_scenario_leaves_no_process_and_no_files(self):
        proc, out = self.nested_run("fail")
        info = self.wait_for_nested(out)
        self.assertGreaterEqual(len(self.world_processes(info["root"])), 5)
        open(out + ".go", "w").close()
        output, _ = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, output.decode(errors="replace")[-2000:])
        text = output.decode(errors="replace")
        self.assertIn("FAIL: test_fails_with_everything_running", text)
        # The failure shows the log of the program in the shell's place, masked.
        self.assertIn("--- shell-1.stderr (last 1 lines) ---\nleaked «secret»\n", text)
        self.assertEqual(self.world_processes(info["root"]), [])
        self.assertFalse(os.path.exists(info["root"]))

    def test_a_killed_run_takes_its_world_with_it(self):
        proc, out = self.nested_run("hang")
        info = self.wait_for_nested(out)
        self.assertGreaterEqual(len(self.world_processes(info["root"])), 5)
        self.addCleanup(os.rmdir, info["root"])  # the one thing a killed run leaves
        proc.kill()  # as a test runner does when a test exceeds its time
        proc.wait(10)
        wait_until(lambda: not self.world_processes(info["root"]), 15,
                   "the killed world's processes to end")
        # Its memory file system went with its mount namespace: no key is left.
        self.assertEqual(os.listdir(info["root"]), [])


if __name__ == "__main__":
    unittest.main()
