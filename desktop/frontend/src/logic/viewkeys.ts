// Names of the back end's cached lists: one per inbox tab and per folder type
// of an account group.

export function tabViewKey(tabId: string, groupId: number): string {
  return `${tabId}||${groupId}||||`;
}

export function folderViewKey(folderType: string, groupId: number): string {
  return `|${folderType}|${groupId}||||`;
}
