/*
 * Puts the mail commands on one reader by passing it through the route function of each command
 * group in turn.
 */
#include "server/internal/cloudsync/lumbet/lumbet_cmd_mail.h"

namespace kestiva::server::cloudsync {

void routeMailReaderCommands(LumbetReader& reader) {
  routeInfoCommands(reader);
  routeNoteCommands(reader);
  routeSenderCommands(reader);
  routeSnoozeCommands(reader);
  routeSuggestionCommands(reader);
  routeOfferCommands(reader);
  routeAskCommands(reader);
}

}  // namespace kestiva::server::cloudsync
