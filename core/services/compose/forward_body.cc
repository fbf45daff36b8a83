// Bodies are loaded in quoting order and loading stops at the first
// earlier message that breaks the budget: a long conversation costs one
// body fetch per quoted message, never more.
#include "core/services/compose/forward_body.h"

#include <ctime>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/html/entities.h"
#include "core/mailtext/markdown.h"
#include "core/services/compose/forward_extras.h"
#include "core/services/compose/quoted_html.h"
#include "core/services/searchlang/query.h"

namespace kestiva::services::compose {

// Returned unchanged so callers can compare against it; the cause of a failed load goes to the log
// instead of into this text.
const Error kErrForwardLoad = Error::New("Kestiva could not load the original message to forward. Try again.");

namespace {

constexpr std::string_view kBodyUnavailable = "[Full text of this message was not available]";
// pre-wrap keeps the line breaks of plain text without turning them into tags, yet lets long lines
// wrap; inheriting the font avoids the usual fixed-width look of a pre block.
constexpr std::string_view kPreOpen = "<pre style=\"white-space:pre-wrap;font-family:inherit;margin:0;\">";

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so an empty list gives "" and one item
    // stands alone.
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// "Tuesday, Mar 5, 2024 at 9:07 AM" in the process's time zone; written by
// hand so the locale cannot change it.
std::string ForwardDate(TimePoint t) {
  static constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // An empty result makes ForwardHeader drop the Date line.
  if (!localtime_r(&secs, &tm)) return {};
  // Hours 0 and 12 both print as 12, and 21 prints as 9; AM or PM is taken from the untouched
  // 24-hour value.
  int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s, %s %d, %04d at %d:%02d %s", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_year + 1900, hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

}  // namespace

// This is a search for the exact banner text anywhere in either body, so one body carrying it is
// enough to switch quoting off.
bool ForwardNeedsQuote(std::string_view body, std::string_view body_html) {
  return body.find(kForwardBanner) == std::string_view::npos &&
         body_html.find(kForwardBanner) == std::string_view::npos;
}

std::vector<std::string> ForwardHeader(std::string_view sender_name, std::string_view sender_address,
                                       std::string_view timestamp, std::string_view subject,
                                       const std::vector<std::string>& to, const std::vector<std::string>& cc) {
  std::vector<std::string> lines{std::string(kForwardBanner)};
  std::string_view name = TrimSpace(sender_name), addr = TrimSpace(sender_address);
  // The angle-bracket form needs both a name and an address. Otherwise the address stands alone,
  // even when blank, so the From line is present in every header and keeps its place right after
  // the banner.
  if (!name.empty() && !addr.empty()) {
    lines.push_back("From: " + std::string(name) + " <" + std::string(addr) + ">");
  } else {
    lines.push_back("From: " + std::string(addr));
  }
  if (auto t = searchlang::parseEmailTimestamp(timestamp)) {
    std::string date = ForwardDate(*t);
    if (!date.empty()) lines.push_back("Date: " + date);
  }
  if (std::string_view s = TrimSpace(subject); !s.empty()) lines.push_back("Subject: " + std::string(s));
  if (!to.empty()) lines.push_back("To: " + Join(to, ", "));
  if (!cc.empty()) lines.push_back("Cc: " + Join(cc, ", "));
  return lines;
}

std::string ForwardOmittedNote(int count) {
  if (count == 1) {
    return "[1 earlier message of this conversation was left out: the conversation is too large to forward in full.]";
  }
  return "[" + std::to_string(count) +
         " earlier messages of this conversation were left out: the conversation is too large to forward in full.]";
}

// Works in two passes: the first builds the plain body and learns whether any part has HTML, the
// second builds the HTML body only if one is wanted.
ForwardBodiesText ForwardBodies(const std::vector<ForwardPart>& parts, std::string_view user_plain,
                                std::string_view user_html) {
  ForwardBodiesText out;
  std::string_view plain = TrimSpace(user_plain);
  std::vector<std::string> plain_blocks;
  bool any_html = false;
  for (const ForwardPart& p : parts) {
    std::string text(TrimSpace(p.plain));
    // A message with only HTML still needs a plain form, so its text is derived from the HTML.
    if (text.empty()) text = mailtext::FromHTML(p.html);
    plain_blocks.push_back(Join(p.header, "\n") + "\n\n" + text);
    if (!TrimSpace(p.html).empty()) any_html = true;
  }
  out.plain = Join(plain_blocks, "\n\n");
  if (!plain.empty()) out.plain = std::string(plain) + "\n\n" + out.plain;
  // No HTML in any part and no plain text from the user means the forward stays plain. The empty
  // out.html is also what tells BuildForwardBodies to leave the inline images out.
  if (!any_html && plain.empty()) return out;

  std::vector<std::string> blocks;
  for (const ForwardPart& p : parts) {
    std::vector<std::string> escaped;
    for (const auto& line : p.header) escaped.push_back(html::EscapeString(line));
    std::string quoted(TrimSpace(QuotedHTMLForForward(TrimSpace(p.html))));
    // Reached when a part has no HTML and also when nothing of its HTML is left after quoting. A
    // part that is only a header, such as the note on omitted messages, ends up with an empty pre
    // block.
    if (quoted.empty()) {
      quoted = std::string(kPreOpen) + html::EscapeString(TrimSpace(p.plain)) + "</pre>";
    }
    blocks.push_back("<div>" + Join(escaped, "<br>") + "</div><br><div>" + quoted + "</div>");
  }
  std::string lead;
  if (!TrimSpace(user_html).empty()) {
    lead = std::string(user_html) + "<br>";
  } else if (!plain.empty()) {
    // Escaping comes first and the breaks second, or the added tags would be escaped too:
    // "FYI\n<ok>" becomes "FYI<br>&lt;ok&gt;".
    std::string escaped = html::EscapeString(plain);
    std::string with_breaks;
    for (char c : escaped) {
      if (c == '\n') {
        with_breaks += "<br>";
      } else {
        with_breaks += c;
      }
    }
    lead = "<div>" + with_breaks + "</div><br>";
  }
  out.html = lead + "<div class=\"gmail_quote\">" + Join(blocks, "<br><br>") + "</div>";
  return out;
}

// Walks the conversation once, loading, measuring and collecting as it goes, then renders all
// parts together. The order of the input is the order of the quote, and the first entry has to be
// the forwarded message.
Result<ForwardBuild> BuildForwardBodies(const std::vector<ForwardMsg>& conversation, const BodyLoader& load,
                                        std::string_view user_plain, std::string_view user_html) {
  if (conversation.empty()) return Fail(kErrForwardLoad);
  const std::string& forwarded_id = conversation[0].id;
  // Shared by all messages of this forward, so that a content id used in one of them is seen as
  // taken when a later one brings the same id.
  UsedContentIDs used;
  int64_t size = 0;
  int left_out = 0;
  std::vector<ForwardPart> parts;
  std::vector<ForwardExtra> inline_extras;
  std::vector<ForwardMsg> quoted;
  for (size_t j = 0; j < conversation.size(); ++j) {
    const ForwardMsg& m = conversation[j];
    // Once one message is left out the later ones are only counted, even if they would fit, so the
    // quote has no gap in the middle.
    if (left_out > 0) {
      ++left_out;
      continue;
    }
    LoadedBody body;
    auto loaded = load(m.id);
    // A load error, a missing body and a body with both forms empty are all treated alike; only
    // the logged reason differs.
    bool have = loaded && loaded->has_value() && (!(*loaded)->plain.empty() || !(*loaded)->html.empty());
    std::string why = !loaded ? loaded.error().Message() : "no body";
    if (have) {
      body = std::move(**loaded);
    } else if (m.id == forwarded_id) {
      Logf("send: forward of %s: load original body: %s", forwarded_id.c_str(), why.c_str());
      return Fail(kErrForwardLoad);
    } else {
      Logf("send: forward of %s: body of earlier message %s unavailable, quoting its preview: %s", forwarded_id.c_str(),
           m.id.c_str(), why.c_str());
      std::string_view preview = TrimSpace(m.preview);
      // The placeholder follows the preview so the reader can tell that the text is not complete.
      body.plain = preview.empty() ? std::string(kBodyUnavailable)
                                   : std::string(preview) + "\n\n" + std::string(kBodyUnavailable);
    }
    // Counts the bodies as loaded, before the HTML is rewritten for quoting, and without the
    // header lines. The sum is kept in size only after the message has been accepted.
    int64_t new_size = size + static_cast<int64_t>(body.plain.size() + body.html.size());
    // The forwarded message is exempt from the limit but uses up the budget: at 1,000 bytes it
    // leaves 8,387,608 for the others, and at 9 MiB it leaves nothing. Landing exactly on the
    // budget still fits.
    if (j > 0 && new_size > kForwardQuoteBudget) {
      left_out = 1;
      continue;
    }
    // Must run before the HTML goes into the part, because content ids that clash are renamed in
    // the returned HTML and in the extras together.
    InlineExtras ie = InlineForwardExtras(body.html, static_cast<int>(j), used, m.id, m.attachments);
    parts.push_back({m.header, std::move(body.plain), std::move(ie.html)});
    inline_extras.insert(inline_extras.end(), ie.extras.begin(), ie.extras.end());
    // Only messages that made it into the quote are listed here, so files of omitted messages are
    // not carried along.
    quoted.push_back(m);
    size = new_size;
  }
  if (left_out > 0) {
    Logf("send: forward of %s: %d earlier message(s) left out (over the %lld-byte quote budget)", forwarded_id.c_str(),
         left_out, static_cast<long long>(kForwardQuoteBudget));
    // The note travels as a part with a header and no body, which lets ForwardBodies place it in
    // both forms like any other block.
    parts.push_back({{ForwardOmittedNote(left_out)}, "", ""});
  }
  ForwardBodiesText text = ForwardBodies(parts, user_plain, user_html);
  ForwardBuild out{std::move(text.plain), std::move(text.html), {}};
  // Inline images are reached through links in the HTML, so a plain-only forward drops them;
  // regular files of earlier messages are added either way.
  if (!out.html.empty()) out.extras = std::move(inline_extras);
  auto files = ForwardExtraAttachmentRefs(quoted);
  // Files go behind the images, and since ResolveForwardExtraAttachments spends its budget in list
  // order, the images get the first claim on it.
  out.extras.insert(out.extras.end(), files.begin(), files.end());
  return out;
}

}  // namespace kestiva::services::compose
