// The panel page's scenario script. Empty by default; a scenario serves its
// own with self.server.put_page("/e2e/panel.js", js, "text/javascript").
