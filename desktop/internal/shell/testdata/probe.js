// Loaded into frames by the window test: any frame that runs it has reached
// script, and it tries the page and the bridge through its parent.
window.__probeRan = true;
try { parent.__probe = "ran"; } catch (e) {}
try { parent.kestiva.callByName("test.Echo.Say", ["from a frame"]); } catch (e) {}
