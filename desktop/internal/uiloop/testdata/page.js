// Records what reaches the page and reports it through bound calls.
window.__got = [];
kestiva.on("emails:new", (d) => {
  window.__got.push(d.n);
  kestiva.callByName("test.Sync.Seen", [d.n]);
});
kestiva.on("test:done", () => kestiva.callByName("test.Sync.Report", [window.__got]));
