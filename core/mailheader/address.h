// The one reader of a single RFC 5322 mailbox.
//
// Addresses reach us from every side: entries of stored recipient lists,
// what the user typed into a compose field, the From of an account, header
// values of fetched mail. Whoever needs the display name and the bare
// address of one such text asks ParseMailbox, so that every part of the
// system agrees on what counts as an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestiva::mailheader {

struct Mailbox {
  // The display name: quoted strings without their quotes and backslash
  // escapes, comments dropped, words joined by one blank, and RFC 2047
  // words decoded in any known character set (DecodeWord); empty for a
  // bare address.
  std::string name;
  // local@domain; a quoted local part comes without its quotes, a domain
  // literal ("[192.0.2.1]") with its brackets.
  std::string address;
};

// Reads `text` as exactly one mailbox: a bare address ("a@b.c"), or a
// display name of atoms and quoted strings, possibly empty, followed by an
// address in angle brackets ("Ann <a@b.c>", "\"Doe, J\" <j@b.c>",
// "<a@b.c>"). Blanks, tabs and (nested) comments may surround the tokens;
// the local part and the domain are dot-atoms (bytes above 0x7F allowed),
// the local part may be a quoted string and the domain a literal.
//
// nullopt for anything else: lists, groups, text after the mailbox, an
// unbalanced quote, comment or bracket, dots at the ends of or doubled
// inside an atom, line breaks outside quotes and comments. Runs in time linear in the text and never
// reads outside it, whatever the bytes.
std::optional<Mailbox> ParseMailbox(std::string_view text);

// True when `s` is a dot-atom: atext characters (bytes above 0x7F
// included) in runs joined by single dots, no dot at either end. Such a
// local part or domain is written without quotes.
bool IsDotAtom(std::string_view s);

}  // namespace kestiva::mailheader
