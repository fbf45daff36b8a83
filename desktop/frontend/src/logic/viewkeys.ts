// Names of the back end's cached lists: one per inbox tab and per folder type
// of an account group.

export function tabViewKey(tabId: string, groupId: number): string {
  return `${tabId}||${groupId}||||`;
}

export function folderViewKey(folderType: string, groupId: number): string {
  return `|${folderType}|${groupId}||||`;
}

// The tabs whose lists the back end keeps cached for every group; a tab the
// user made is read page by page from the mail service instead.
export const cachedTabIds: ReadonlySet<string> = new Set(["imbox", "vip", "paper_trail", "feed", "calendar", "other"]);
