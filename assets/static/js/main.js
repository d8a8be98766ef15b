// Entry of the page: the desktop window's variant or the web variant, as
// the server rendered it. Each variant loads only its own code.
if (document.documentElement.dataset.web === "1") await import("./base_web.js");
else await import("./base_host.js");
