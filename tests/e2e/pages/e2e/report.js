// Shared by the test pages: e2eReport(data) posts data to the stand-in
// server, and every page reports once what it sees when it has loaded.
// Text/plain keeps the post a simple request from any origin.
window.e2eReport = function (data) {
  return fetch("/__report", {
    method: "POST",
    headers: { "Content-Type": "text/plain" },
    body: JSON.stringify(data),
  }).catch(function () {});
};

(function () {
  function describe(me) {
    return {
      event: "load",
      href: location.href,
      title: document.title,
      panel_url: typeof window.__TK_PANEL_URL === "string" ? window.__TK_PANEL_URL : null,
      boot_lang: typeof window.__TK_BOOT_LANG === "string" ? window.__TK_BOOT_LANG : null,
      // Globals the shell may have added (names only).
      globals: Object.getOwnPropertyNames(window).filter(function (n) {
        return /^__TK|tovek/i.test(n);
      }),
      signed_in: me ? me.signed_in === true : null,
      user_id: me && me.user_id ? me.user_id : null,
      in_frame: window.top !== window,
    };
  }
  window.addEventListener("load", function () {
    var status = document.getElementById("status");
    fetch("/api/me", { credentials: "same-origin" })
      .then(function (r) { return r.json(); })
      .catch(function () { return null; })
      .then(function (me) {
        if (status) status.textContent = me && me.signed_in ? "signed in" : "signed out";
        return window.e2eReport(describe(me));
      });
  });
})();
