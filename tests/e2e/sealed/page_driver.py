"""Driving a test page step by step from a scenario.

`PageDriver.install(server)` serves a script as the panel page's and the
plain page's scenario script (/e2e/panel.js, /e2e/plain.js). Each document
that runs it picks a channel (the query parameter `drv` of its address,
"main" when absent) and a fresh random nonce, reports both, and then keeps
asking the stand-in server for its next step, a function body served at
/e2e/drv/<channel>/<nonce>/<n>. A step runs as soon as it is there (steps do
not wait for each other); what it returns, awaited, or how it fails is
reported as {"event": "step", "channel", "nonce", "step", "ok", "value" or
"error"}.

Inside a step, `drv.report(data)` posts further reports tagged with the
channel and nonce (for example from an event listener), and `drv.invoke` is
the page API's invoke.
"""

import json

from .procs import wait_until

POLL_MS = 100

DRIVER_JS = """
(function () {
  var params = new URLSearchParams(location.search);
  var channel = params.get("drv") || "main";
  var nonce = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var next = 1;
  var drv = {
    channel: channel,
    nonce: nonce,
    report: function (data) {
      data.channel = channel;
      data.nonce = nonce;
      return window.e2eReport(data);
    },
    invoke: function (name, args) { return window.__TOVEK_IPC__.invoke(name, args); },
  };
  window.__e2eDriver = drv;

  function text(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }
  function run(step, body) {
    var outcome;
    try {
      outcome = Promise.resolve(new Function("drv", body)(drv));
    } catch (e) {
      outcome = Promise.reject(e);
    }
    outcome.then(function (value) {
      return { ok: true, value: value === undefined ? null : value };
    }, function (error) {
      return { ok: false, error: text(error) };
    }).then(function (result) {
      result.event = "step";
      result.step = step;
      return drv.report(result);
    });
  }
  function poll() {
    var path = "/e2e/drv/" + channel + "/" + nonce + "/" + next;
    fetch(path, { cache: "no-store" })
      .then(function (r) { return r.status === 200 ? r.text() : null; })
      .catch(function () { return null; })
      .then(function (body) {
        if (body === null) {
          setTimeout(poll, %(poll)d);
          return;
        }
        run(next++, body);
        poll();
      });
  }
  window.addEventListener("load", function () {
    drv.report({ event: "driver", href: location.href }).then(poll);
  });
})();
""" % {"poll": POLL_MS}


class StepResult:
    """How one step ended: ok with value, or failed with error (a text)."""

    def __init__(self, data):
        self.ok = bool(data.get("ok"))
        self.value = data.get("value")
        self.error = data.get("error")

    def __repr__(self):
        return f"StepResult(ok={self.ok}, value={self.value!r}, error={self.error!r})"


class PageDriver:
    """One channel: the documents of the windows that load a page with it."""

    def __init__(self, server, channel="main"):
        self.server = server
        self.channel = channel
        self.nonce = None
        self.href = None
        self._seen = set()
        self._next = 1

    @staticmethod
    def install(server):
        for path in ("/e2e/panel.js", "/e2e/plain.js"):
            server.put_page(path, DRIVER_JS, content_type="text/javascript")

    def reports(self, event=None):
        """The data of this document's reports (optionally of one event), oldest first."""
        out = []
        for r in self.server.reports():
            data = r.get("data")
            if (isinstance(data, dict) and data.get("channel") == self.channel
                    and data.get("nonce") == self.nonce
                    and (event is None or data.get("event") == event)):
                out.append(data)
        return out

    def attach(self, timeout=60):
        """Waits for a document of this channel not attached to before; answers self."""
        def fresh():
            for r in self.server.reports():
                data = r.get("data")
                if (isinstance(data, dict) and data.get("event") == "driver"
                        and data.get("channel") == self.channel
                        and data.get("nonce") not in self._seen):
                    return data
            return None
        data = wait_until(fresh, timeout, f"a page of driver channel {self.channel!r}",
                          interval=0.1)
        self.nonce = data["nonce"]
        self.href = data.get("href")
        self._seen.add(self.nonce)
        self._next = 1
        return self

    def send(self, body):
        """Hands the page a step (a function body with `drv` in scope); answers its number."""
        if self.nonce is None:
            raise RuntimeError(f"driver channel {self.channel!r} is not attached")
        step = self._next
        self._next += 1
        self.server.put_page(f"/e2e/drv/{self.channel}/{self.nonce}/{step}", body,
                             content_type="text/javascript")
        return step

    def result(self, step, timeout=20):
        def found():
            for data in self.reports("step"):
                if data.get("step") == step:
                    return data
            return None
        return StepResult(wait_until(found, timeout,
                                     f"step {step} of driver channel {self.channel!r}",
                                     interval=0.05))

    def run(self, body, timeout=20):
        return self.result(self.send(body), timeout)

    def send_invoke(self, name, args=None):
        return self.send(f"return drv.invoke({json.dumps(name)}, {json.dumps(args or {})});")

    def invoke(self, name, args=None, timeout=20):
        """Calls a command through the page API; answers a StepResult."""
        return self.result(self.send_invoke(name, args), timeout)
