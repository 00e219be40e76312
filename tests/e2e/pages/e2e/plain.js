// The plain test page's scenario script; empty by default (see panel.js).
