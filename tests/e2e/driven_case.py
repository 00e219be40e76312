"""A scenario whose pages are driven step by step (sealed.page_driver): the
driver is served before each test, the shell starts with its main window's
page attached, and answers are checked in one way."""

from sealed import SealedTestCase
from sealed.page_driver import PageDriver


class DrivenCase(SealedTestCase):
    def setUp(self):
        super().setUp()
        PageDriver.install(self.server)

    def start_main(self, env=None):
        """The shell and the driver of its main window's page."""
        shell = self.start_shell(env=env)
        return shell, PageDriver(self.server, "main").attach()

    def assert_ok(self, result, value=None):
        self.assertTrue(result.ok, f"rejected: {result.error!r}")
        self.assertEqual(result.value, value)

    def assert_rejected(self, result, text):
        self.assertFalse(result.ok, f"resolved with {result.value!r}")
        self.assertEqual(result.error, text)
