// Raw MIME to Gmail's payload tree with GMime.
#include "testing/fake_gmail/mime_payload.h"

#include <gmime/gmime.h>

#include <mutex>

#include "core/encryption/base64.h"
#include "core/html/entities.h"

namespace kestiva::testing::fake_gmail {

namespace {

using nlohmann::json;

// A multipart at this depth still gets a node, but its "parts" array stays empty. This bounds the
// recursion in Builder::Part, where the root counts as depth 0.
constexpr int kMaxDepth = 64;

// GMime must be initialised before its first use; call_once keeps that to one initialisation even
// when several threads parse at once.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Drops only the line breaks, so the blank that starts a continuation line still separates the
// words: " a\r\n b" becomes "a b". Null gives an empty string.
std::string Unfold(const char* v) {
  std::string out;
  if (!v) return out;
  for (const char* p = v; *p; ++p) {
    if (*p == '\r' || *p == '\n') continue;
    out += *p;
  }
  size_t b = out.find_first_not_of(" \t");
  size_t e = out.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

// Keeps header order and repeated names. Values come from the raw header, so RFC 2047 encoded
// words stay encoded.
std::vector<std::pair<std::string, std::string>> Headers(GMimeObject* obj) {
  std::vector<std::pair<std::string, std::string>> out;
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  if (!list) return out;
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    out.emplace_back(g_mime_header_get_name(h), Unfold(g_mime_header_get_raw_value(h)));
  }
  return out;
}

json HeadersJSON(const std::vector<std::pair<std::string, std::string>>& headers) {
  json a = json::array();
  for (const auto& [n, v] : headers) a.push_back({{"name", n}, {"value", v}});
  return a;
}

std::string MimeType(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "text/plain";
  char* t = g_mime_content_type_get_mime_type(ct);
  std::string out = t ? t : "text/plain";
  // GMime allocates this string for the caller, so it is freed once copied.
  g_free(t);
  return out;
}

// Copies the bytes, because the array belongs to the stream; call it before the stream is
// unreferenced.
std::string StreamBytes(GMimeStream* s) {
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
  return arr ? std::string(reinterpret_cast<const char*>(arr->data), arr->len) : std::string();
}

// A leaf part yields its content with the transfer encoding undone. An attached message yields the
// whole inner message, headers included; an object of neither kind yields nothing.
std::string PartContent(GMimeObject* obj) {
  GMimeStream* out = g_mime_stream_mem_new();
  if (GMIME_IS_PART(obj)) {
    if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(obj))) g_mime_data_wrapper_write_to_stream(w, out);
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj))) {
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out);
    }
  }
  std::string bytes = StreamBytes(out);
  g_object_unref(out);
  return bytes;
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Fills *out as a side effect while it returns the JSON tree, so the ParsedMessage must outlive
// the builder.
struct Builder {
  std::string message_id;
  ParsedMessage* out;

  json Part(GMimeObject* obj, const std::string& part_id, int depth,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string type = MimeType(obj);
    json j = {{"partId", part_id}, {"mimeType", type}, {"filename", ""}, {"headers", HeadersJSON(headers)}};
    if (GMIME_IS_MULTIPART(obj)) {
      j["body"] = {{"size", 0}};
      json parts = json::array();
      if (depth < kMaxDepth) {
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i) {
          GMimeObject* child = g_mime_multipart_get_part(mp, i);
          // The root has the id "", its children "0", "1" and so on; the first child of "1" is
          // "1.0".
          std::string id = part_id.empty() ? std::to_string(i) : part_id + "." + std::to_string(i);
          parts.push_back(Part(child, id, depth + 1, Headers(child)));
        }
      }
      j["parts"] = parts;
      return j;
    }
    std::string filename;
    if (GMIME_IS_PART(obj)) {
      const char* f = g_mime_part_get_filename(GMIME_PART(obj));
      if (f) filename = f;
    }
    j["filename"] = filename;
    std::string content = PartContent(obj);
    // Text without a file name is inline data; everything else is fetched
    // through its attachment id, as Gmail does.
    if (filename.empty() && StartsWith(type, "text/")) {
      // The size counts the decoded bytes, not the longer base64 text.
      j["body"] = {{"size", content.size()}, {"data", EncodeB64URL(content)}};
      // The first non-empty inline text in document order wins, whatever its subtype; the snippet
      // is made from it.
      if (out->plain_text.empty()) out->plain_text = content;
    } else {
      // Part "1.2" of message "18c" gets "ANGjdJ18c_1-2"; a root that is itself the attachment
      // ends in "_r". The same string keys the attachments map.
      std::string att = "ANGjdJ" + message_id + "_" + (part_id.empty() ? std::string("r") : part_id);
      for (char& c : att) {
        if (c == '.') c = '-';
      }
      j["body"] = {{"attachmentId", att}, {"size", content.size()}};
      // Moved only after the size above has been read.
      out->attachments[att] = std::move(content);
    }
    return j;
  }
};

std::string Snippet(const std::string& text) {
  std::string flat;
  bool blank = false;
  for (char c : text) {
    bool ws = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (ws) {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing whitespace vanish and runs shrink to one space.
      blank = !flat.empty();
      continue;
    }
    if (blank) flat += ' ';
    blank = false;
    flat += c;
    if (flat.size() >= 200) break;
  }
  // Escaping comes after the cut, so no entity is split, though the result may be longer than the
  // limit.
  return html::EscapeString(flat);
}

}  // namespace

// Unparsable input still yields a payload: one text/plain part holding the raw bytes. Otherwise
// Builder::Part walks the tree from the root, collecting attachments and the text for the snippet.
ParsedMessage ParseMIME(const std::string& raw, const std::string& message_id) {
  InitGMime();
  ParsedMessage pm;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  // The parser holds its own reference to the stream.
  g_object_unref(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!msg) {
    pm.payload = {{"partId", ""},
                  {"mimeType", "text/plain"},
                  {"filename", ""},
                  {"headers", json::array()},
                  {"body", {{"size", raw.size()}, {"data", EncodeB64URL(raw)}}}};
    pm.plain_text = raw;
    pm.snippet = Snippet(raw);
    return pm;
  }
  pm.headers = Headers(GMIME_OBJECT(msg));
  GMimeObject* root = g_mime_message_get_mime_part(msg);
  Builder b{message_id, &pm};
  if (root) {
    pm.payload = b.Part(root, "", 0, pm.headers);
  } else {
    pm.payload = {{"partId", ""},
                  {"mimeType", "text/plain"},
                  {"filename", ""},
                  {"headers", HeadersJSON(pm.headers)},
                  {"body", {{"size", 0}}}};
  }
  // The root part is borrowed from the message, so this must follow the walk.
  g_object_unref(msg);
  pm.snippet = Snippet(pm.plain_text);
  return pm;
}

// The standard alphabet's codec with the two URL-safe characters swapped in.
std::string EncodeB64URL(const std::string& bytes) {
  std::string out = encryption::Base64Encode(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Accepts input with or without "=" padding but refuses the standard alphabet's "+" and "/". *out
// is written only on success.
bool DecodeB64URL(const std::string& s, std::string* out) {
  std::string std_form = s;
  for (char& c : std_form) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/') {
      return false;
    }
  }
  while (std_form.size() % 4 != 0) std_form += '=';
  auto decoded = encryption::Base64Decode(std_form);
  if (!decoded) return false;
  *out = std::move(*decoded);
  return true;
}

}  // namespace kestiva::testing::fake_gmail
