// The mail reader commands, one route function per file; the mail
// router (lumbet_cmd_mail.cc) calls each.
#pragma once

#include "server/internal/cloudsync/lumbet/lumbet_reader.h"

namespace kestiva::server::cloudsync {

// set_aside, note_set, set_aside_list, day_label (lumbet_cmd_notes.cc).
void routeNoteCommands(LumbetReader& reader);
// sender, bundle, images_sender, trackers_sender, images_global
// (lumbet_cmd_sender.cc).
void routeSenderCommands(LumbetReader& reader);
// snooze, unsnooze (lumbet_cmd_snooze.cc).
void routeSnoozeCommands(LumbetReader& reader);
// mail_info, summarize (lumbet_cmd_info.cc).
void routeInfoCommands(LumbetReader& reader);
// fyi_answer, fyi_stop, fyi_tab, fyi_mute (lumbet_cmd_fyi.cc).
void routeSuggestionCommands(LumbetReader& reader);
// rsvp, unsubscribe (lumbet_cmd_offers.cc).
void routeOfferCommands(LumbetReader& reader);
// dismiss_ask (lumbet_cmd_ask.cc).
void routeAskCommands(LumbetReader& reader);
// The note and set-aside keys of "mail_info".
void readerNoteAndSetAside(const ReaderEnv& env, const std::string& email_id, OrderedJson& answer);

}  // namespace kestiva::server::cloudsync
