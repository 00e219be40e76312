#!/usr/bin/env python3
"""A bare WebKitGTK window that loads one address: proves that a web view
in the world resolves the platform's names and trusts its certificate.

    webview_probe.py URL

Prints one JSON line per load event ("committed", "finished", or "failed"
with the error's domain, code and message) and runs until it is stopped.
"""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402


def say(**fields):
    print(json.dumps(fields), flush=True)


def main():
    url = sys.argv[1]
    window = Gtk.Window(title="webview probe")
    window.set_default_size(1000, 700)
    view = WebKit2.WebView()
    window.add(view)

    def changed(_view, event):
        if event == WebKit2.LoadEvent.COMMITTED:
            say(event="committed", uri=view.get_uri())
        elif event == WebKit2.LoadEvent.FINISHED:
            say(event="finished", uri=view.get_uri())

    def failed(_view, _event, uri, error):
        say(event="failed", uri=uri, domain=GLib.quark_to_string(error.domain), code=error.code,
            message=error.message)
        return False

    def tls_failed(_view, uri, _certificate, errors):
        say(event="tls-failed", uri=uri, errors=int(errors))
        return False

    view.connect("load-changed", changed)
    view.connect("load-failed", failed)
    view.connect("load-failed-with-tls-errors", tls_failed)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    view.load_uri(url)
    Gtk.main()


if __name__ == "__main__":
    main()
