/*
 * Works out the spell-checking languages from environment variables and hands them to WebKitGTK's
 * default context. Raw values are gathered first, then each is normalised and compared with those
 * already kept, so two spellings of one language count once.
 */
#include "desktop/internal/shell/spell.h"

#include <webkit/webkit.h>

#include <algorithm>

#include "core/base/log.h"
#include "core/base/text.h"

extern "C" void kestiva_enable_spellcheck(const char* const* langs) {
  WebKitWebContext* ctx = webkit_web_context_get_default();
  if (!ctx) return;
  webkit_web_context_set_spell_checking_languages(ctx, langs);
  webkit_web_context_set_spell_checking_enabled(ctx, TRUE);
}

namespace kestiva::shell {
namespace {

// Keeps empty parts and returns at least one element: "fr::en" gives "fr", "", "en".
// SpellLanguages drops the empty ones after normalising.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

std::string normalizeSpellLang(std::string_view code) {
  std::string_view s = TrimSpace(code);
  // Without "." or "@" the search gives npos and the whole text stays. Cutting before the
  // comparison below lets "C.UTF-8" count as "C".
  s = s.substr(0, s.find_first_of(".@"));
  std::string out(s);
  std::replace(out.begin(), out.end(), '-', '_');
  if (out == "C" || out == "POSIX") return "";
  return out;
}

std::vector<std::string> SpellLanguages(const EnvLookup& env) {
  std::vector<std::string> candidates;
  if (std::string langs(TrimSpace(env("KESTIVA_SPELL_LANGS"))); !langs.empty()) {
    candidates = Split(langs, ',');
  } else {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      std::string v(TrimSpace(env(name)));
      if (!v.empty()) {
        candidates.push_back(v);
        // The first non-empty variable wins even if it normalises to nothing: LC_ALL=C with
        // LANG=de_DE yields no German, and "en_US" unless LANGUAGE adds something.
        break;
      }
    }
    if (std::string language(TrimSpace(env("LANGUAGE"))); !language.empty()) {
      for (auto& part : Split(language, ':')) candidates.push_back(part);
    }
  }
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    std::string code = normalizeSpellLang(c);
    if (code.empty() || std::find(out.begin(), out.end(), code) != out.end()) continue;
    out.push_back(code);
  }
  if (out.empty()) out.push_back("en_US");
  return out;
}

void EnableSpellChecking() {
  std::vector<std::string> langs = SpellLanguages();
  std::vector<const char*> arr;
  // arr borrows the text of langs, so langs must stay alive and unchanged until the call below
  // returns.
  for (const auto& l : langs) arr.push_back(l.c_str());
  arr.push_back(nullptr);
  kestiva_enable_spellcheck(arr.data());
  std::string list;
  for (const auto& l : langs) list += (list.empty() ? "" : " ") + l;
  Logf("spellcheck: WebKitGTK spell checking on ([%s])", list.c_str());
}

}  // namespace kestiva::shell
