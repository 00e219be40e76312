"""The shared sign-in at its limits: holders of the device lock whose server
calls take as long as their limits allow, while another process signs out; a
reply body far larger than any real one; a vault that does not answer while
the page asks for the sign-in state. In every case a sign-out that reported
success stays done, and the window goes on answering."""

import os
import signal
import time
import unittest

from sealed.page_driver import PageDriver
from signin_case import SigninCase, record_text

# Each slow call: its head after 7.5 s, its body 7 s later (both within 8 s).
SLOW_HEAD_S = 7.5
SLOW_BODY_S = 7.0
# When the other process signs out: past the 20 s after which a lock file
# that nobody renews counts as stale, while the holder is still at work.
SIGN_OUT_AFTER_S = 21.5
# The sign-out's own lock timeout, with room for a slow machine.
SIGN_OUT_LIMIT_S = 3.0 + 5.0
# The bound of a vault call that gets no answer, its grace and some room.
VAULT_BOUND_S = 5.0 + 0.5 + 1.5
FLOOD_BYTES = 2 << 30


class SlowHolders(SigninCase):
    def slow(self, path):
        self.server.set_rule(path, method="POST", delay=SLOW_HEAD_S, body_delay=SLOW_BODY_S,
                             own_reply=True)

    def sign_out_elsewhere(self, started):
        """`--tovek-signout` of another process, SIGN_OUT_AFTER_S after
        `started`; answers whether it reported success."""
        time.sleep(max(0.0, started + SIGN_OUT_AFTER_S - time.monotonic()))
        result = self.run_shell("--tovek-signout", timeout=60)
        if result.returncode == 0:
            self.assertRegex(result.stdout, r"^shared sign-in: signed out \(")
            return True
        self.assertEqual((result.returncode, result.stderr),
                         (2, "shared sign-in: sign-out failed (busy)\n"))
        return False

    def assert_sign_out_stays(self, signed_out):
        """Once the holder is done, a sign-out that reported success has left
        no record behind; otherwise the holder's record is there."""
        if signed_out:
            self.assertIsNone(self.stored(), "the record came back after the sign-out")
        else:
            self.assertIsNotNone(self.stored(), "the holder stored no record")
        self.assertNotIn("device.lock", self.signin_files() or [])

    def test_a_sign_out_during_a_slow_mint_is_never_undone(self):
        PageDriver.install(self.server)
        shell = self.start_shell()
        page = PageDriver(self.server, "main").attach()
        account = self.server.create_account("u-slow-mint")
        self.slow("/api/sso/ticket")
        self.slow("/api/sso/client-session")
        started = time.monotonic()
        step = page.send_invoke("tovek_signin_mint", {"access": account.access_token})
        signed_out = self.sign_out_elsewhere(started)
        answer = page.result(step, timeout=60)
        self.assert_sign_out_stays(signed_out)
        self.assertTrue(answer.ok, f"the mint failed: {answer.error!r}")
        self.assertEqual(answer.value, True)
        self.assertNoSecret(shell.stderr() + shell.stdout(), "the shell's output")

    def test_a_sign_out_during_a_slow_start_hand_off_is_never_undone(self):
        account = self.server.create_account("u-slow-start")
        self.plant(record_text(account.user_id, account.refresh_token))
        self.slow("/api/auth/refresh")
        self.slow("/api/sso/ticket")
        started = time.monotonic()
        shell = self.start_shell()
        signed_out = self.sign_out_elsewhere(started)
        shell.wait_for_log(r"start: (shared session|own sign-in)", timeout=60)
        self.assert_sign_out_stays(signed_out)
        self.assertNoSecret(shell.stderr() + shell.stdout(), "the shell's output")


def peak_resident_mib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM in the process status")


class LargeReply(SigninCase):
    def test_a_reply_body_far_over_the_limit_ends_the_call_at_once(self):
        account = self.server.create_account("u-flood")
        self.plant(record_text(account.user_id, account.refresh_token))
        self.server.set_rule("/api/auth/refresh", method="POST", flood=FLOOD_BYTES)
        shell = self.start_shell()
        shell.wait_for_log(r"start: own sign-in \(offline\)", timeout=30)
        call = self.server.requests("POST", "/api/auth/refresh")[0]
        self.assertLess(time.time() - call["time"], 3.0, "the call did not end at once")
        self.assertLess(peak_resident_mib(shell.pid), 400, "MiB at the shell's peak")
        self.assertIsNotNone(self.stored(), "the record was not kept for the next start")


class VaultSilent(SigninCase):
    def test_state_answers_within_its_bound_and_other_calls_do_not_wait(self):
        PageDriver.install(self.server)
        self.start_shell()
        page = PageDriver(self.server, "main").attach()
        # The keyring keeps its name on the bus but answers nothing: a hung
        # service, which only the call's own bound ends.
        keyring = self.session.keyring.pid
        os.kill(keyring, signal.SIGSTOP)
        self.addCleanup(os.kill, keyring, signal.SIGCONT)
        started = time.monotonic()
        state_step = page.send_invoke("tovek_signin_state")
        ready_step = page.send_invoke("tovek_app_ready")
        ready = page.result(ready_step, timeout=10)
        ready_after = time.monotonic() - started
        state = page.result(state_step, timeout=20)
        state_after = time.monotonic() - started
        self.assertTrue(ready.ok, ready.error)
        self.assertLess(ready_after, 1.0, "tovek_app_ready waited for the vault")
        self.assertTrue(state.ok, state.error)
        self.assertEqual(state.value, {"signed_in": False})
        self.assertGreater(state_after, 4.0, "the vault was not silent")
        self.assertLess(state_after, VAULT_BOUND_S)


if __name__ == "__main__":
    unittest.main()
