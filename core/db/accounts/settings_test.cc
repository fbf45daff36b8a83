/*
 * Exercises the settings functions against the fixture's database, checking both what they return
 * and what the rows hold afterwards. Reads through the functions open sealed values, so sealing
 * shows only in the stored columns, which the tests fetch with SQL. States the setters do not
 * produce, such as a value sealed under a foreign key or two global rows for one key, are planted
 * with SQL too. The two race tests let several threads ask one database for the device identity,
 * join them, and only then compare the answers.
 */
#include "core/db/accounts/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/open.h"
#include "core/db/testing/store_fixture_test.h"
#include "core/encryption/aes.h"
#include "core/encryption/base64.h"

namespace kestiva::db {
namespace {

using ::testing::HasSubstr;

class SettingsTest : public StoreTest {
 protected:
  // Column 0 is the text exactly as stored and column 1 the sealed flag; nothing is opened on the
  // way, so a row that GetAppSetting refuses can still be inspected.
  Row Raw(const std::string& key) {
    return db().QueryRow("SELECT value, encrypted FROM app_settings WHERE key = ?", {key});
  }
};

TEST_F(SettingsTest, AppSettingsPlainSealedAndAbsent) {
  auto absent = GetAppSetting(db(), "nothing.here");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->value, "");
  EXPECT_FALSE(absent->sealed);

  // The setters return an Error, which is true when something failed, so ASSERT_FALSE means
  // success. A Result is the other way round: true when it holds a value.
  ASSERT_FALSE(SetAppSetting(db(), "plain", "v1", false));
  ASSERT_FALSE(SetAppSetting(db(), "secret", "hunter2", true));
  ASSERT_FALSE(SetAppSetting(db(), "empty.secret", "", true));

  Row raw = Raw("secret");
  EXPECT_EQ(raw.Int64(1), 1);
  EXPECT_NE(raw.Text(0), "hunter2");
  // Differing from the plain text is not enough: a stored form that merely wrapped "hunter2" in a
  // prefix would pass the check above and fail this one.
  EXPECT_THAT(raw.Text(0), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_EQ(Raw("empty.secret").Text(0), "");
  // The flag records what the caller asked for, even though the text is empty. A read must
  // therefore report sealed without failing to open an empty string, as the third case below
  // expects.
  EXPECT_EQ(Raw("empty.secret").Int64(1), 1);

  struct Case {
    const char* key;
    const char* value;
    bool sealed;
  } cases[] = {{"plain", "v1", false}, {"secret", "hunter2", true}, {"empty.secret", "", true}};
  for (const auto& c : cases) {
    auto got = GetAppSetting(db(), c.key);
    ASSERT_OK(got);
    EXPECT_EQ(got->value, c.value) << c.key;
    EXPECT_EQ(got->sealed, c.sealed) << c.key;
  }

  // Overwriting unsealed clears the flag.
  ASSERT_FALSE(SetAppSetting(db(), "secret", "now-plain", false));
  // The flag has to change together with the value. Were it left at 1, the next read would try to
  // open "now-plain" as sealed text and fail.
  EXPECT_EQ(Raw("secret").Int64(1), 0);
  EXPECT_EQ(GetAppSetting(db(), "secret")->value, "now-plain");

  ASSERT_FALSE(DeleteAppSetting(db(), "plain"));
  // The second delete finds no row and still succeeds, so callers need not check for the key
  // first.
  ASSERT_FALSE(DeleteAppSetting(db(), "plain"));
  EXPECT_EQ(GetAppSetting(db(), "plain")->value, "");
}

TEST_F(SettingsTest, SealedUnderAnotherKeyFailsAndStays) {
  // Sealed with a 32-byte key of this test's own, the text is well formed and fails to open only
  // because the database holds another master key.
  std::string foreign = encryption::EncryptWithKey(std::string(32, 'z'), "other install").value();
  // Planted with SQL because SetAppSetting would seal with this database's own key and the read
  // would succeed.
  ASSERT_TRUE(db().Exec("INSERT INTO app_settings (key, value, encrypted) VALUES (?, ?, 1)",
                        {"crossdevice.dek", foreign}));
  auto got = GetAppSetting(db(), "crossdevice.dek");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("decrypt app setting \"crossdevice.dek\": "));
  // A failed read leaves the stored text as it was, so the value is still there should the
  // matching key come back.
  EXPECT_EQ(Raw("crossdevice.dek").Text(0), foreign);
}

TEST_F(SettingsTest, OneGlobalPreferencePerKey) {
  int64_t g = CreateAccountGroup(db(), {"G", std::nullopt, std::nullopt, 0}).value().ID;
  // SQLite treats NULLs as distinct in a plain unique index, so uniqueness over key and group_id
  // alone would admit a second global row. The second write must replace the first all the same.
  ASSERT_FALSE(SetPreference(db(), "drive_links.drained", std::nullopt, "first"));
  ASSERT_FALSE(SetPreference(db(), "drive_links.drained", std::nullopt, "second"));
  ASSERT_FALSE(SetPreference(db(), "drive_links.drained", g, "group value"));
  ASSERT_FALSE(SetPreference(db(), "drive_links.drained", g, "group value 2"));

  EXPECT_EQ(Count("SELECT count(*) FROM preferences WHERE key = 'drive_links.drained' AND group_id IS NULL"), 1);
  // Four writes leave two rows: the global one holding "second" and the group's holding "group
  // value 2".
  EXPECT_EQ(Count("SELECT count(*) FROM preferences WHERE key = 'drive_links.drained'"), 2);
  auto global = GetPreference(db(), "drive_links.drained", std::nullopt);
  ASSERT_OK(global);
  EXPECT_EQ(global->Value, "second");
  EXPECT_EQ(global->GroupID, std::nullopt);
  EXPECT_TRUE(global->UpdatedAt.has_value());
  auto grouped = GetPreference(db(), "drive_links.drained", g);
  EXPECT_EQ(grouped->Value, "group value 2");
  EXPECT_EQ(grouped->GroupID, g);
  // Group g + 1 has no row, and the global "second" is not offered in its place. A caller that
  // wants such a fallback has to make a second read with nullopt.
  EXPECT_TRUE(Is(GetPreference(db(), "drive_links.drained", g + 1).error(), kErrNoRows));
  EXPECT_TRUE(Is(GetPreference(db(), "missing", std::nullopt).error(), kErrNoRows));
}

TEST_F(SettingsTest, DuplicateGlobalPreferencesAreFoldedAtOpenAndThenRefused) {
  int64_t g = CreateAccountGroup(db(), {"G", std::nullopt, std::nullopt, 0}).value().ID;
  // A file written before the database enforced one global row per key.
  ASSERT_TRUE(db().Exec("DROP INDEX idx_preferences_key_scope"));
  // With the index dropped, both global rows for 'k' go in. 'old' is listed before 'new', which
  // makes 'new' the later row.
  ASSERT_TRUE(db().Exec(
      "INSERT INTO preferences (key, group_id, value) VALUES ('k', NULL, 'old'), ('k', NULL, 'new'), "
      "('k', ?, 'group'), ('other', NULL, 'only')",
      {g}));
  // Closing first matters because the folding happens while a database is being opened; the checks
  // below need a fresh open of the same directory.
  ASSERT_FALSE(db().Close());
  auto reopened = OpenMailDatabase(dir_.path());
  ASSERT_OK(reopened);
  db_ = *reopened;

  // Of the two global rows the later one survives. The group's row for the same key and the single
  // global row of another key come through unchanged.
  EXPECT_EQ(Count("SELECT count(*) FROM preferences WHERE key = 'k' AND group_id IS NULL"), 1);
  EXPECT_EQ(GetPreference(db(), "k", std::nullopt)->Value, "new");
  EXPECT_EQ(GetPreference(db(), "k", g)->Value, "group");
  EXPECT_EQ(GetPreference(db(), "other", std::nullopt)->Value, "only");

  // A bare INSERT bypasses SetPreference, so the refusal comes from the database itself and shows
  // that the unique index is back after the open.
  auto second = db().Exec("INSERT INTO preferences (key, group_id, value) VALUES ('k', NULL, 'again')");
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), HasSubstr("UNIQUE"));
}

TEST_F(SettingsTest, AutoExtendSwitch) {
  EXPECT_TRUE(GetAutoExtendEnabled(db(), 1).first);  // absent
  // The switch is off only for "0" and "false" once surrounding spaces are trimmed: " 0 " becomes
  // "0" and reads as off. The comparison is case-sensitive, so "FALSE" leaves it on, as do the
  // empty string and other text.
  struct Case {
    const char* stored;
    bool want;
  } cases[] = {{"1", true},  {"yes", true},  {"FALSE", true}, {" 1 ", true}, {"", true},
               {"0", false}, {" 0 ", false}, {"false", false}};
  for (const auto& c : cases) {
    // Spelling the key out pins the stored name, here the prefix followed by group id 5. A changed
    // prefix fails this test rather than quietly turning stored "off" switches back on.
    ASSERT_FALSE(SetAppSetting(db(), "auto_extend.enabled.5", c.stored, false));
    auto [on, err] = GetAutoExtendEnabled(db(), 5);
    EXPECT_FALSE(err);
    EXPECT_EQ(on, c.want) << Quote(c.stored);
  }
  ASSERT_FALSE(SetAutoExtendEnabled(db(), 5, false));
  EXPECT_EQ(GetAppSetting(db(), "auto_extend.enabled.5")->value, "0");
  ASSERT_FALSE(SetAutoExtendEnabled(db(), 5, true));
  EXPECT_EQ(GetAppSetting(db(), "auto_extend.enabled.5")->value, "1");
}

TEST_F(SettingsTest, HistoryCursorAndLastPass) {
  // A cursor never set and one that was cleared look the same to the caller: an empty string and
  // no error.
  EXPECT_EQ(GetGmailHistoryCursor(db(), 3).value(), "");
  ASSERT_FALSE(SetGmailHistoryCursor(db(), 3, "98765"));
  EXPECT_EQ(GetGmailHistoryCursor(db(), 3).value(), "98765");
  ASSERT_FALSE(ClearGmailHistoryCursor(db(), 3));
  EXPECT_EQ(GetGmailHistoryCursor(db(), 3).value(), "");

  EXPECT_EQ(GetHistoryLastPassAt(db(), 3).value(), std::nullopt);
  // The offset and the fraction are both lost in storage: 05:06:07.891 at +02:00 is written as
  // 03:06:07Z. What is read back is thus 891 ms earlier than t, and is compared with the
  // whole-second time.
  TimePoint t = ParseRFC3339("2025-03-04T05:06:07.891+02:00").value();
  ASSERT_FALSE(SetHistoryLastPassAt(db(), 3, t));
  EXPECT_EQ(GetAppSetting(db(), "history.last_pass.3")->value, "2025-03-04T03:06:07Z");
  EXPECT_EQ(GetHistoryLastPassAt(db(), 3).value(), ParseRFC3339("2025-03-04T03:06:07Z").value());

  ASSERT_FALSE(SetAppSetting(db(), "history.last_pass.3", "yesterday", false));
  auto bad = GetHistoryLastPassAt(db(), 3);
  // Two levels are checked: the Result succeeded, and the optional inside it is empty. Unreadable
  // text counts as "never stored", not as an error.
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, std::nullopt);
}

TEST_F(SettingsTest, DeviceIdIsCreatedOnceEvenUnderRace) {
  constexpr int kCallers = 8;
  // Sized before the threads start, so the vector never reallocates under them. Each thread writes
  // only its own element, which needs no lock.
  std::vector<std::string> ids(kCallers);
  {
    // A jthread joins when destroyed, so leaving this block waits for the callers; ids must not be
    // read before that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] { ids[i] = GetOrCreateDeviceID(db()).value_or("error"); });
    }
  }
  // One distinct value means the callers agreed. Eight failures would agree too, on "error", which
  // the length check on the next line rules out.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(ids[0].size(), 36u);
  // The id has the 36-character UUID form. Eight digits, a dash, four digits and a dash put the
  // version digit at index 14, and '4' marks a random UUID.
  EXPECT_EQ(ids[0][14], '4');
  EXPECT_EQ(GetOrCreateDeviceID(db()).value(), ids[0]);
  EXPECT_EQ(GetAppSetting(db(), "device.id")->value, ids[0]);
}

// Works out the public half with OpenSSL directly, as an independent check on the stored pair.
// priv must be the 32 raw bytes of an X25519 key. The EVP_PKEY belongs to this function and is
// freed before it returns.
std::string PublicFromPrivate(const std::string& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(priv.data()), priv.size());
  std::string pub(32, '\0');
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(k);
  return pub;
}

TEST_F(SettingsTest, DeviceKeypairCreatedOnceWithSealedPrivateHalf) {
  constexpr int kCallers = 6;
  std::vector<std::string> privs(kCallers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        auto kp = GetOrCreateDeviceKeypair(db());
        privs[i] = kp ? kp->priv : "error";
      });
    }
  }
  EXPECT_EQ(std::set<std::string>(privs.begin(), privs.end()).size(), 1u);
  auto kp = GetOrCreateDeviceKeypair(db()).value();
  ASSERT_EQ(kp.priv.size(), 32u);
  EXPECT_EQ(kp.priv, privs[0]);
  // The halves must belong together. If racing callers could each store one half, every caller
  // might still read the same private key beside a public key from another pair; recomputing it
  // exposes that.
  EXPECT_EQ(kp.pub, PublicFromPrivate(kp.priv));

  Row priv_row = Raw("device.keypair.priv");
  EXPECT_EQ(priv_row.Int64(1), 1);
  EXPECT_NE(priv_row.Text(0), encryption::Base64Encode(kp.priv));
  Row pub_row = Raw("device.keypair.pub");
  EXPECT_EQ(pub_row.Int64(1), 0);
  // The public half is stored as its bare Base64, which makes the comparison above meaningful: the
  // private half in that same form would be unsealed.
  EXPECT_EQ(pub_row.Text(0), encryption::Base64Encode(kp.pub));
}

TEST_F(SettingsTest, DeviceKeypairReplacesALoneHalfButNotAnUnreadableOne) {
  // The lone public half has a valid length and encoding, so only the missing private half makes
  // it unusable. It cannot be completed, as a private key does not follow from a public one, and a
  // whole new pair is expected.
  ASSERT_FALSE(SetAppSetting(db(), "device.keypair.pub", encryption::Base64Encode(std::string(32, 'p')), false));
  auto kp = GetOrCreateDeviceKeypair(db()).value();
  EXPECT_NE(kp.pub, std::string(32, 'p'));
  EXPECT_EQ(kp.pub, PublicFromPrivate(kp.priv));

  // A private half sealed under another master key is reported, never
  // silently replaced: the identity would change under other devices.
  std::string foreign = encryption::EncryptWithKey(std::string(32, 'z'), "AAAA").value();
  // Only the value is replaced. The row keeps the sealed flag from the pair created above, so the
  // next read does try to open the foreign text.
  ASSERT_TRUE(db().Exec("UPDATE app_settings SET value = ? WHERE key = 'device.keypair.priv'", {foreign}));
  auto broken = GetOrCreateDeviceKeypair(db());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), HasSubstr("decrypt app setting \"device.keypair.priv\""));
  EXPECT_EQ(Raw("device.keypair.priv").Text(0), foreign);
}

}  // namespace
}  // namespace kestiva::db
