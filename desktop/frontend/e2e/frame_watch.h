// Watching how smoothly the page draws while a test acts on it: script
// bodies for the page's driver (the page harness's Eval or a program's
// door) that count animation frames and the longest time between two.
#pragma once

#include <string>

namespace kestiva::e2e {

// Starts (or starts again) the watch from now on: window.__frames holds the
// longest gap between two animation frames in milliseconds (max) and how
// many frames ran (frames). Answers true.
inline constexpr char kWatchFrames[] = R"JS(
  const w = window.__frames ?? {};
  window.__frames = w;
  // A watch started again ends the loop of the one before.
  const gen = (w.gen ?? 0) + 1;
  Object.assign(w, { gen, max: 0, frames: 0, mark: undefined, last: performance.now(), run: true });
  const tick = () => {
    if (!w.run || w.gen !== gen) return;
    const now = performance.now();
    w.max = Math.max(w.max, now - w.last);
    w.last = now;
    w.frames++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;)JS";

// A probe that answers true once `n` more frames have been drawn since its
// first call, so that what was just put into the page has been laid out
// and painted; null until then.
inline std::string FramesDrawn(int n) {
  return "const w = window.__frames; if (!w) return null;"
         "if (w.mark === undefined) w.mark = w.frames; return w.frames > w.mark + " +
         std::to_string(n) + " ? true : null;";
}

// Ends the watch and answers { max, frames } (max rounded to milliseconds).
inline constexpr char kStopFrames[] =
    "const w = window.__frames; w.run = false; return { max: Math.round(w.max), frames: w.frames };";

}  // namespace kestiva::e2e
