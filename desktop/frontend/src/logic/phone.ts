// The pairing link a phone accepts: the phone web app's address for this
// hub, then "#code=" and "&pk=" with the one-time code and the hub's pinned
// key. No link while either is missing.
export const kPublicPhoneURL = "https://lumbet.kestiva.app/";

export function phonePairLink(pairUrl: string, code: string, pin: string): string | null {
  if (!code.trim() || !pin.trim()) return null;
  let base = (pairUrl.trim() || kPublicPhoneURL).replace(/\/+$/, "");
  base += base.endsWith("/lumbet") ? "/" : "/lumbet/";
  return base + "#code=" + encodeURIComponent(code) + "&pk=" + encodeURIComponent(pin);
}
