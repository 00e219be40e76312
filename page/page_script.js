// The shell's page script. Every shell window runs it at the creation of each
// document, right after its globals prelude (which sets __TK_PANEL_URL) and
// before any script of the loaded page. It holds two independent parts, each
// a function that runs at once and leaves only its documented globals behind.
// The build substitutes the platform domain below; nothing else is generated.

// Desktop bridge: lets panel pages that speak the platform's speech messages
// use the shell's speech commands, and marks the page as running in the shell.
(function () {
  'use strict';

  if (window.__TOVEK_DESKTOP_BRIDGE_INSTALLED__) return;
  window.__TOVEK_DESKTOP_BRIDGE_INSTALLED__ = true;
  window.__TOVEK_DESKTOP__ = true;

  var PLATFORM_DOMAIN = '@TOVEK_PLATFORM_DOMAIN@';
  var MAX_TEXT = 400; // UTF-16 code units of a speak text that are looked at
  var DEFAULT_LANG = 'fa-IR';
  var DEFAULT_RATE = 1.0;
  var MAX_RATE = 2;
  var TYPE_PREFIX = 'tovek.tts.';

  // Kept from document start: the page's own scripts may replace the globals
  // later, and the bridge must keep judging origins the same way.
  var URLCtor = window.URL;
  var PromiseCtor = window.Promise;

  var probed = false;
  var available = false;

  // window.origin is the document's real origin ("null" when it is opaque,
  // as in a sandboxed document), unlike location.origin.
  function ownOrigin() {
    return typeof window.origin === 'string' ? window.origin : window.location.origin;
  }

  function isTrustedOrigin(origin) {
    if (origin === ownOrigin()) return true;
    var host;
    try {
      host = new URLCtor(origin).hostname;
    } catch (e) {
      return false;
    }
    return (
      host === PLATFORM_DOMAIN ||
      host.endsWith('.' + PLATFORM_DOMAIN) ||
      host === 'localhost' ||
      host === '127.0.0.1'
    );
  }

  // The framework's page-side command call, looked up at each call so that a
  // missing framework simply means "no speech". Answers a promise or null.
  function callCommand(name, args) {
    try {
      var ipc = window.__TOVEK_IPC__;
      if (!ipc || typeof ipc.invoke !== 'function') return null;
      var promise = ipc.invoke(name, args);
      return promise && typeof promise.then === 'function' ? promise : null;
    } catch (e) {
      return null;
    }
  }

  // Fire and forget: the outcome is not looked at, and a refusal must not
  // surface in the page as an unhandled rejection.
  function callAndForget(name, args) {
    var promise = callCommand(name, args);
    if (promise) promise.then(null, function () {});
  }

  // At most one tts_available call per document. While it is outstanding,
  // later callers are told "not available".
  function probeNativeTts() {
    if (probed) return PromiseCtor.resolve(available);
    probed = true;
    var promise = callCommand('tts_available', {});
    if (!promise) {
      available = false;
      return PromiseCtor.resolve(false);
    }
    return PromiseCtor.resolve(promise).then(
      function (value) {
        available = !!value;
        return available;
      },
      function () {
        available = false;
        return false;
      }
    );
  }

  function speak(data) {
    if (typeof data.text !== 'string') return;
    var text = data.text.slice(0, MAX_TEXT).trim();
    if (!text) return;
    var lang = typeof data.lang === 'string' ? data.lang : DEFAULT_LANG;
    var rate = data.rate;
    if (!(typeof rate === 'number' && rate > 0 && rate <= MAX_RATE)) rate = DEFAULT_RATE;
    probeNativeTts().then(function (ok) {
      if (ok) callAndForget('tts_speak', { text: text, lang: lang, rate: rate });
    });
  }

  function stop() {
    // Never starts a probe: nothing can be playing before speech was found.
    if (available) callAndForget('tts_stop', {});
  }

  function ping(event) {
    var source = event.source || window;
    var targetOrigin = event.origin === 'null' ? '*' : event.origin;
    probeNativeTts().then(function (ok) {
      // No answer means "no speech here": the page goes on with its own.
      if (!ok) return;
      try {
        source.postMessage({ type: 'tovek.tts.pong' }, targetOrigin);
      } catch (e) {
        // The sender is gone or refuses the message; nobody to tell.
      }
    });
  }

  function onMessage(event) {
    try {
      var data = event.data;
      if (!data) return;
      var type = data.type;
      if (typeof type !== 'string' || type.indexOf(TYPE_PREFIX) !== 0) return;
      if (!isTrustedOrigin(event.origin)) return;
      if (type === 'tovek.tts.speak') speak(data);
      else if (type === 'tovek.tts.stop') stop();
      else if (type === 'tovek.tts.ping') ping(event);
      // Any other tovek.tts.* type, our own pong included, is ignored.
    } catch (e) {
      // A message the bridge cannot read is not the page's problem.
    }
  }

  // Never stops propagation: the page's own listeners see every message.
  window.addEventListener('message', onMessage);
})();

// Launcher guard: a package shows its own panel and nothing else. Web apps
// hosted under a path prefix may send the window to the root of the host,
// where the platform's launcher lives; the guard sends the top-level window
// back to the start address when it lands on the launcher's entry page of the
// same origin, or on a page reached from that entry page.
(function () {
  'use strict';

  if (window.__TK_SCOPE_GUARD__) return;
  window.__TK_SCOPE_GUARD__ = true;

  // A query holding any of these is a sign-in or hand-off route: left alone.
  var KEEP_PARAMS = ['auth', 'next', 'redirect', 'share', 'tovek_sso', 'signin', 'login', 'ticket'];
  var LAUNCHER_PATHS = ['', '/', '/index.html', '/index.htm', '/home'];
  // The browser panel opens any address on purpose, so it is never guarded.
  var BROWSER_PANEL = '/app/browser';
  var PANEL_PATH = /^\/app\/[^\/]+/;

  var BOUNCE_KEY = 'tovek.scope.bounce';
  var BOUNCE_WINDOW_MS = 15000;
  var MAX_BOUNCES = 3;
  // Where session storage is refused, the count travels in the address.
  var FALLBACK_PARAM = 'tkb';
  var FALLBACK_COUNT = /[?&]tkb=(\d+)/;
  var MAX_FALLBACK_BOUNCES = 2;

  function parseAddress(text) {
    try {
      return new URL(text);
    } catch (e) {
      return null;
    }
  }

  // An opaque origin ("null") is never the same as another one.
  function sameOrigin(a, b) {
    return a.origin !== 'null' && a.origin === b.origin;
  }

  function isLauncherEntry(path) {
    return LAUNCHER_PATHS.indexOf(path) !== -1;
  }

  // The address to send the window back to, or '' to leave it alone. Pure:
  // pages and tests may call it as window.__tkScopeTarget.
  function scopeTarget(start, here, referrer) {
    var startUrl = parseAddress(start);
    var hereUrl = parseAddress(here);
    if (!startUrl || !hereUrl) return '';
    if (!sameOrigin(startUrl, hereUrl)) return '';

    var panel = PANEL_PATH.exec(startUrl.pathname);
    if (!panel) return '';
    var own = panel[0];
    if (own === BROWSER_PANEL) return '';

    var path = hereUrl.pathname;
    if (path === own || path.indexOf(own + '/') === 0) return '';
    for (var i = 0; i < KEEP_PARAMS.length; i++) {
      if (hereUrl.searchParams.has(KEEP_PARAMS[i])) return '';
    }
    if (isLauncherEntry(path)) return startUrl.href;

    // A page reached from the launcher's entry page was chosen by the
    // launcher, whatever panel it names.
    if (referrer) {
      var referrerUrl = parseAddress(referrer);
      if (referrerUrl && sameOrigin(referrerUrl, startUrl) && isLauncherEntry(referrerUrl.pathname)) {
        return startUrl.href;
      }
    }
    return '';
  }

  window.__tkScopeTarget = scopeTarget;

  // Counts returns that follow each other within BOUNCE_WINDOW_MS, so that a
  // launcher that insists cannot make the window bounce forever.
  function bounceWithSessionStorage(target) {
    var storage = window.sessionStorage;
    var now = Date.now();
    var count = 0;
    var stored = storage.getItem(BOUNCE_KEY);
    if (stored !== null) {
      var record = JSON.parse(stored);
      if (
        record &&
        typeof record === 'object' &&
        typeof record.t === 'number' &&
        now - record.t < BOUNCE_WINDOW_MS &&
        typeof record.n === 'number'
      ) {
        count = record.n | 0;
      }
    }
    if (count >= MAX_BOUNCES) return;
    storage.setItem(BOUNCE_KEY, JSON.stringify({ n: count + 1, t: now }));
    window.location.replace(target);
  }

  function bounceWithAddress(target) {
    var match = FALLBACK_COUNT.exec(window.location.href);
    var count = match ? parseInt(match[1], 10) | 0 : 0;
    if (count >= MAX_FALLBACK_BOUNCES) return;
    var url = new URL(target);
    url.searchParams.set(FALLBACK_PARAM, String(count + 1));
    window.location.replace(url.href);
  }

  // The guard must never break a page: every error ends it silently.
  try {
    if (window.self !== window.top) return;

    var start = window.__TK_PANEL_URL;
    if (typeof start !== 'string' || !start) return;

    var here = String(window.location.href);
    var referrer = '';
    try {
      referrer = typeof document.referrer === 'string' ? document.referrer : '';
    } catch (e) {
      referrer = '';
    }

    var target = scopeTarget(start, here, referrer);
    if (!target) return;

    try {
      bounceWithSessionStorage(target);
    } catch (e) {
      // Storage missing, refused, full, or holding something that is not JSON.
      bounceWithAddress(target);
    }
  } catch (e) {
    // Swallowed on purpose; see above.
  }
})();
