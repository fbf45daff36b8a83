// Spell checking in the page's text fields, with the user's languages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/version/version.h"

namespace kestiva::shell {

using EnvLookup = version::EnvLookup;

// The spell-checking language codes: KESTIVA_SPELL_LANGS (comma-separated)
// when set, else the first non-empty of LC_ALL, LC_MESSAGES and LANG followed
// by the colon-separated LANGUAGE entries; normalised, without repeats, and
// "en_US" when nothing is left.
std::vector<std::string> SpellLanguages(const EnvLookup& env = version::GetEnv);
// "de-DE.UTF-8@euro" -> "de_DE"; "", "C" and "POSIX" -> "".
std::string normalizeSpellLang(std::string_view code);

// Turns the web engine's spell checker on for the default web context with
// SpellLanguages of the process environment, and logs the languages. Main
// thread only.
void EnableSpellChecking();

}  // namespace kestiva::shell

// Sets the default web context's spell-checking languages (a null-terminated
// array) and enables spell checking; does nothing without a default context.
extern "C" void kestiva_enable_spellcheck(const char* const* langs);
