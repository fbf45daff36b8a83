// Decoding of mail header texts: RFC 2047 encoded words, line breaks and the
// display form of an address.
//
// Header texts reach the store from IMAP envelopes, the REST providers and
// our own composer; these pure functions turn them into what the user
// reads. None of them fails: text that cannot be decoded is kept as it came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestiva::mailheader {

// Decodes every RFC 2047 encoded word ("=?charset?B|Q?text?=") of a header
// value and drops the white space between two adjacent encoded words. A
// value without "=?" is returned unchanged, line breaks included; a decoded
// value has its line breaks flattened (StripLineBreaks). A word whose payload
// does not decode stays as written; a word in a character set the IANA
// registry does not know yields its raw bytes.
std::string DecodeHeader(std::string_view value);

// One whole RFC 2047 encoded word ("=?utf-8?q?J=C3=B6rg?="; a language
// suffix as in "utf-8*de" is ignored), decoded to UTF-8 exactly as
// DecodeHeader decodes it, in any character set the IANA registry knows.
// nullopt when `word` is not one encoded word, its payload does not decode
// or its character set is unknown: the caller keeps the word as written.
std::optional<std::string> DecodeWord(std::string_view word);

// Removes NUL characters and turns each CR LF, lone CR and lone LF into one
// blank. Text without any of them is returned unchanged.
std::string StripLineBreaks(std::string_view text);

// Longest stored subject, and longest stored name or address entry, in
// bytes: a header of megabytes is hostile, not informative.
inline constexpr size_t kMaxSubjectBytes = 4096;
inline constexpr size_t kMaxAddressTextBytes = 1024;

// A decoded header text made fit to store and show: control characters
// (C0 but for TAB, CR and LF, which become blanks; DEL; C1) removed, then
// cut to at most max_bytes on a character boundary.
std::string CleanHeaderText(std::string_view text, size_t max_bytes);

// One address entry ("Name <a@b>" or "a@b") read by ParseMailbox, its
// display name decoded (DecodeHeader) and written back by FormatAddress; an
// entry that does not parse as one mailbox is passed through DecodeHeader.
std::string DecodeAddressName(std::string_view entry);

// `"Name" <address>` with backslashes and double quotes in the name escaped,
// or the bare address when the trimmed name is empty.
std::string FormatAddress(std::string_view display_name, std::string_view address);

}  // namespace kestiva::mailheader
