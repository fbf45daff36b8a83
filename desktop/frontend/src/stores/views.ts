// The middle pane shows one view at a time in place of the place's list
// (the calendar, Highlights, Clips, Needs you, the edition, the receipts):
// opening one closes every other, so choosing an entry in the sidebar always
// changes the pane, whichever view was open before.
import { calendarOpen, closeCalendar, openCalendar } from "./calendar";
import { clipsOpen, closeClips, openClips } from "./clips";
import { closeEdition, closeReceipts, editionOpen, openEdition, openReceipts, receiptsOpen } from "./edition";
import { closeHighlights, highlightsOpen, openHighlights } from "./highlights";
import { closeNeedsYou, needsYouOpen, openNeedsYou } from "./actionbox";

const views = {
  calendar: { open: calendarOpen, show: openCalendar, close: closeCalendar },
  highlights: { open: highlightsOpen, show: openHighlights, close: closeHighlights },
  clips: { open: clipsOpen, show: openClips, close: closeClips },
  needsYou: { open: needsYouOpen, show: openNeedsYou, close: closeNeedsYou },
  edition: { open: editionOpen, show: openEdition, close: closeEdition },
  receipts: { open: receiptsOpen, show: openReceipts, close: closeReceipts },
};

export type PaneView = keyof typeof views;

// Closes every view but `keep`, so the place's list (or `keep`) shows.
export function closeViews(keep?: PaneView): void {
  for (const [name, v] of Object.entries(views)) {
    if (name !== keep && v.open.peek()) v.close();
  }
}

export function openView(name: PaneView): void {
  closeViews(name);
  if (!views[name].open.peek()) views[name].show();
}

// The sidebar entry's click: an open view closes, another takes the pane.
export function toggleView(name: PaneView): void {
  if (views[name].open.peek()) views[name].close();
  else openView(name);
}
