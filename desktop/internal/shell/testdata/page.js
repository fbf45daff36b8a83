// Loaded from the app's origin, so the page's own policy lets it run.
window.__marker = "page-loaded";
