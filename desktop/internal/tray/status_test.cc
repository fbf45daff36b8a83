/*
 * Builds inputs by hand, runs them through SummarizeTrayStatus and compares the results with
 * literal texts. The first test covers the headline's priorities, the second the account states
 * and the server, outbox and update lines, the third the text helpers, the defaults and the JSON
 * keys. A change of wording in the summary therefore has to be made here too.
 */
#include "desktop/internal/tray/status.h"

#include <gtest/gtest.h>

namespace kestiva::tray {
namespace {

TrayAccountInput Acct(int64_t id, std::string email, std::string conn, bool disabled = false, bool syncing = false) {
  // Filled by position, so the arguments must follow the field order of TrayAccountInput.
  return {id, std::move(email), std::move(conn), disabled, syncing};
}

TEST(SummarizeTrayStatus, HeadlinesInTheirOrder) {
  struct Case {
    const char* name;
    TrayStatusInputs in;
    const char* level;
    const char* headline;
  };
  // By position: known, enabled, local, not reachable, no new pairing needed, starting, no agent
  // line.
  TrayServerInput unreachable_starting{true, true, "local_server", false, false, true, ""};
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "ok", "No accounts yet"});
  {
    TrayStatusInputs in;
    in.Accounts = {Acct(1, "off@x", "poll", true)};
    cases.push_back({"disabled only", in, "ok", "All synced"});
  }
  {
    TrayStatusInputs in;
    // Three active accounts need sign-in, so two are named and one becomes "+1". The disabled
    // fifth is not counted, and the fourth's error loses to sign-in.
    in.Accounts = {Acct(1, "a@x", "auth_error"), Acct(2, "b@x", "auth_error"), Acct(3, "c@x", "auth_error"),
                   Acct(4, "d@x", "error"), Acct(5, "z@x", "auth_error", true)};
    cases.push_back({"sign-in", in, "error", "Sign-in needed for a@x, b@x +1"});
  }
  {
    TrayStatusInputs in;
    // Trouble is tested before syncing, so the syncing flag does not hide the error.
    in.Accounts = {Acct(1, "e@x", "error", false, true)};
    cases.push_back({"error while syncing", in, "working", "Trouble syncing e@x"});
  }
  {
    TrayStatusInputs in;
    // On its own this account would give "Syncing…"; the starting server outranks it.
    in.Accounts = {Acct(1, "s@x", "poll", false, true)};
    in.Server = unreachable_starting;
    cases.push_back({"server first", in, "working", "Starting sync server…"});
  }
  {
    TrayStatusInputs in;
    in.OutboxPending = 2;
    in.OutboxInflight = 1;
    cases.push_back({"sending", in, "working", "Sending 3 changes…"});
    // Only the 2 pending changes are dropped; the one in flight remains.
    cases.push_back({"sending, stable", in.WithoutTransient(), "working", "Sending 1 change…"});
  }
  {
    TrayStatusInputs in;
    in.OutboxFailed = 1;
    // The failure wins the headline, which leaves out the 2 changes being sent.
    in.OutboxInflight = 2;
    cases.push_back({"failed", in, "error", "1 change failed"});
  }
  {
    TrayStatusInputs in;
    // Unreachable and in need of pairing at once: pairing wins. Clearing that flag below uncovers
    // the next branch; the case already added holds its own copy of the inputs.
    in.Server = {true, true, "remote_hub", false, true, false, ""};
    cases.push_back({"pair again", in, "error", "Pair this device again"});
    in.Server.MustPairAgain = false;
    cases.push_back({"unreachable", in, "error", "Can't reach your sync server"});
  }
  {
    TrayStatusInputs in;
    in.Accounts = {Acct(1, "c@x", "connecting")};
    cases.push_back({"connecting", in, "working", "Connecting…"});
  }
  for (const auto& c : cases) {
    TrayStatus s = SummarizeTrayStatus(c.in);
    EXPECT_EQ(s.Level, c.level) << c.name;
    EXPECT_EQ(s.Headline, c.headline) << c.name;
  }
}

TEST(SummarizeTrayStatus, AccountStatesLinesAndUpdateLabels) {
  TrayStatusInputs in;
  in.Version = "  1.2.3 ";
  // The second account stays "error" although it is syncing, the third is "off" because disabled
  // outranks its sign-in error, and the unknown "weird" falls back to "paused".
  in.Accounts = {Acct(1, "a@x", "auth_error"), Acct(2, "d@x", "error", false, true), Acct(3, "z@x", "auth_error", true),
                 Acct(4, "p@x", "push"), Acct(5, "q@x", "weird")};
  in.OutboxFailed = 1;
  in.OutboxInflight = 2;
  // Known but not enabled, the only combination in which the agent's line is shown.
  in.Server = {true, false, "", false, false, false, "Agent: starting…"};
  TrayStatus s = SummarizeTrayStatus(in);
  EXPECT_EQ(s.Version, "1.2.3");
  std::vector<std::pair<std::string, std::string>> states;
  for (const auto& a : s.Accounts) states.emplace_back(a.State, a.Level);
  EXPECT_EQ(
      states,
      (std::vector<std::pair<std::string, std::string>>{
          {"needs sign-in", "error"}, {"error", "error"}, {"off", "off"}, {"connected", "ok"}, {"paused", "off"}}));
  EXPECT_EQ(s.OutboxLine, "1 change failed · 2 sending");
  EXPECT_EQ(s.ServerLine, "Agent: starting…");
  EXPECT_EQ(s.ServerLevel, "off");

  struct U {
    TrayUpdateInput in;
    const char* label;
    bool restart;
  };
  // "ready" without self-update and "available" without a version both fall back to the default
  // label, and only "ready" with self-update may restart.
  const U updates[] = {
      {{true, "ready", "2.0", true}, "Restart to Update (2.0)", true},
      {{true, "ready", "", true}, "Restart to Update", true},
      {{true, "ready", "2.0", false}, "Check for Updates…", false},
      {{true, "available", "1.4.0", false}, "Update Available (1.4.0)…", false},
      {{true, "available", "", false}, "Check for Updates…", false},
      {{true, "checking", "", false}, "Checking for Updates…", false},
      {{true, "downloading", "2.0", false}, "Downloading Update…", false},
  };
  for (const auto& u : updates) {
    // Fresh inputs for each row, so nothing carries over from the one before.
    TrayStatusInputs ui;
    ui.Update = u.in;
    TrayStatus us = SummarizeTrayStatus(ui);
    EXPECT_EQ(us.UpdateLabel, u.label) << u.in.State;
    EXPECT_EQ(us.UpdateCanRestart, u.restart) << u.in.State;
  }
}

TEST(SummarizeTrayStatus, LinesAndJSONKeys) {
  EXPECT_EQ(outboxLine(0, 0), "");
  EXPECT_EQ(outboxLine(3, 0), "3 changes sending");
  EXPECT_EQ(outboxLine(0, 2), "2 changes failed");
  EXPECT_EQ(namesLine({}), "");
  EXPECT_EQ(namesLine({"a", "b"}), "a, b");
  EXPECT_EQ(namesLine({"a", "b", "c", "d"}), "a, b +2");

  TrayStatus s = SummarizeTrayStatus({});
  // Default inputs have Known false, so the line is empty and not "Sync server not set up".
  EXPECT_EQ(s.ServerLine, "");
  EXPECT_EQ(s.OutboxLine, "");
  EXPECT_EQ(s.UpdateLabel, "Check for Updates…");
  std::vector<std::string> keys;
  auto j = ToJSON(s);

  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order as well as the names, so a key added to ToJSON must be
  // added here at the same place.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "headline", "version", "serverLine", "serverLevel", "accounts",
                                            "outboxInFlight", "outboxFailed", "outboxLine", "updateState",
                                            "updateVersion", "updateLabel", "updateEnabled", "updateCanRestart",
                                            "serviceMode", "keepRunning"}));
}

}  // namespace
}  // namespace kestiva::tray
