// The services the page binds, gathered from the areas that made them.
#include "desktop/main_bound.h"

namespace kestiva::desktop {

// Collects plain pointers to services that the core, AI and calendar areas own, and passes on
// those the caller hands in directly. Nothing here keeps a service alive, so the areas must
// outlive the result and stay where they are. Call it after WireMailCore and WireAI have
// succeeded: a pointer taken earlier would be null or miss the service made later.
BoundServices BoundFor(const BoundDeps& d) {
  BoundServices b;
  b.accounts = &d.core->accounts;
  b.autoconfig = &d.core->autoconfig;
  b.imap = &d.core->imap;
  b.sync = &d.core->sync;
  b.allowlist = d.core->allow_list.get();
  b.tabs = d.core->tabs.get();
  b.bundles = &d.core->bundles;
  b.email = &d.core->email;
  b.clips = &d.core->clips;
  b.mailbox = d.core->mailbox.get();
  // Made by emplace in WireMailCore, as are search, send and drafts; dereferencing one before that
  // is undefined, whereas get() on an unset shared pointer just gives null.
  b.actions = &*d.core->action_service;
  b.content = d.core->content.get();
  b.crossdevice = d.core->crossdevice.get();
  b.exports = &d.ai->exporter;
  b.mcp = &d.ai->connectors;
  b.ask = &d.ai->assistant;
  b.reply_drafts = &d.ai->reply_drafts;
  b.intent = &d.ai->intent;
  b.search = &*d.core->search;
  b.tray = d.tray;
  b.settings = d.settings;
  b.tasks = d.tasks;
  b.local_push = d.local_push;
  b.monitoring = d.core->monitoring.get();
  b.history = &d.core->history;
  b.send = &*d.core->send;
  b.drafts = &*d.core->drafts;
  b.views = &d.core->list_views;
  b.debug_log = d.debug_log;
  // WireAI assigns the whole wiring anew, so these three are read only after it.
  b.ai = d.ai->wiring.ai.get();
  b.learning = d.ai->wiring.learning.get();
  b.agentctl = d.ai->wiring.control.get();
  b.agenda = d.calendar->agenda.get();
  b.calendar = d.calendar->calendar.get();
  b.reminders = d.calendar->reminders.get();
  b.rsvp = d.calendar->rsvp.get();
  b.update = d.update;
  b.shell_audit = d.shell_audit;
  b.lumbet = d.lumbet;
  b.edition = d.edition;
  b.receipts = d.receipts;
  b.image_privacy = d.core->image_privacy.get();
  b.senders = &d.core->sender_prefs;
  b.vip = d.core->vip_notifier.get();
  b.sender_profiles = d.ai->sender_profiles.get();
  b.actionbox = d.ai->action_box.get();
  b.tag_reader = &d.ai->tag_reader;
  // Made with the core, but its model and hub are set in WireAI.
  b.watches = d.core->watches.get();
  b.work = d.ai->work_items.get();
  b.agent_actions = d.ai->agent_actions.get();
  b.inbox_suggestions = &d.ai->inbox_suggestions;
  return b;
}

}  // namespace kestiva::desktop
