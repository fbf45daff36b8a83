// The JSON-RPC envelope, the records of mcp.h and their decoding.
//
// Answers come from servers we do not control. Decoding never throws: a
// member of the wrong type is a decode error, unknown members are ignored,
// member names match without regard to case, and JSON null counts as
// absent.
#include <cstdio>

#include "core/base/text.h"
#include "core/mcp/internal.h"
#include "core/mcp/mcp.h"

namespace kestiva::mcp {

const Error ErrUnauthorized = Error::New("mcp: unauthorized");
const Error ErrSessionExpired = Error::New("mcp: session expired");

// Errs on the side of writing: a tool without annotations counts as one that writes, and only an
// explicit readOnlyHint of true clears it.
bool Tool::Writes() const { return !(Annotations.has_value() && Annotations->ReadOnlyHint); }

std::string ToolResult::Text() const {
  std::string out;
  // A flag and not a test for empty output, so that an empty first block keeps its line: the texts
  // "" and "x" give "\nx". Blocks of other types add no line at all.
  bool first = true;
  for (const auto& b : Content) {
    if (b.Type != "text") continue;
    if (!first) out += '\n';
    out += b.Text;
    first = false;
  }
  return out;
}

std::string RPCError::Text() const {
  std::string s = "mcp: rpc error " + std::to_string(Code) + ": " + Message;
  // Data holds JSON text, so a string sent as data appears here with its quotes.
  if (!Data.empty()) s += " (" + Data + ")";
  return s;
}

// The payload is a copy of the whole record, which lets callers get Code and Data back with
// FindPayload after the error has been passed on.
Error RPCError::AsError() const { return Error::WithPayload(Text(), *this); }

namespace internal {

namespace {

// A decode failure of one member, worded like a JSON decoder's.
Error TypeError(std::string_view member, std::string_view want) {
  return Error::New("cannot decode " + std::string(member) + " as " + std::string(want));
}

// Reads an optional text member: absent or null leaves out unchanged.
Error ReadText(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = Member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(name, "string");
  out = v->get<std::string>();
  return {};
}

// Like ReadText, leaves the record's default in place when the member is absent or null. The
// numbers 0 and 1 are refused, not converted.
Error ReadBool(const Json& obj, std::string_view name, bool& out) {
  const Json* v = Member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(name, "bool");
  out = v->get<bool>();
  return {};
}

Result<Tool> DecodeTool(const Json& j) {
  if (!j.is_object()) return Fail(TypeError("tool", "object"));
  Tool t;
  if (Error e = ReadText(j, "name", t.Name)) return Fail(e);
  if (Error e = ReadText(j, "description", t.Description)) return Fail(e);
  // Kept as JSON text and not examined, so a schema of any shape passes.
  if (const Json* s = Member(j, "inputSchema"); s && !s->is_null()) t.InputSchema = DumpJSON(*s);
  if (const Json* a = Member(j, "annotations"); a && !a->is_null()) {
    if (!a->is_object()) return Fail(TypeError("annotations", "object"));
    ToolAnnotations an;
    if (Error e = ReadText(*a, "title", an.Title)) return Fail(e);
    if (Error e = ReadBool(*a, "readOnlyHint", an.ReadOnlyHint)) return Fail(e);
    if (const Json* d = Member(*a, "destructiveHint"); d && !d->is_null()) {
      if (!d->is_boolean()) return Fail(TypeError("destructiveHint", "bool"));
      an.DestructiveHint = d->get<bool>();
    }
    if (Error e = ReadBool(*a, "idempotentHint", an.IdempotentHint)) return Fail(e);
    if (Error e = ReadBool(*a, "openWorldHint", an.OpenWorldHint)) return Fail(e);
    // Set only once all the hints have decoded. An empty annotations object still counts as
    // present, unlike null.
    t.Annotations = std::move(an);
  }
  return t;
}

// JSON null, or an object: a result that decodes as a record.
Error NeedObject(const Json& raw) {
  // Null passes because ResultFrom hands it on for an answer without a result; the parsers below
  // turn it into an empty record.
  if (raw.is_null() || raw.is_object()) return {};
  return TypeError("result", "object");
}

}  // namespace

std::string PeerText(std::string_view s, size_t max) { return ToValidUTF8(CutUTF8(s, max)); }

std::string EncodeEnvelope(const Envelope& e) {
  // Written by hand rather than through an ordered object, so that large
  // params or results are dumped once instead of copied first.
  std::string out = "{\"jsonrpc\":\"2.0\"";
  // Tests for presence and not for value, so an id of 0 is still written.
  if (e.ID) out += ",\"id\":" + std::to_string(*e.ID);
  if (!e.Method.empty()) out += ",\"method\":" + DumpJSON(Json(e.Method));
  if (e.Params) out += ",\"params\":" + DumpJSON(*e.Params);
  if (e.Result) out += ",\"result\":" + DumpJSON(*e.Result);
  if (e.ErrorObject) {
    Json err = {{"code", e.ErrorObject->Code}, {"message", e.ErrorObject->Message}};
    if (!e.ErrorObject->Data.empty()) {
      // Data is text that should hold JSON. If it does not parse, the error object goes out
      // without it, so the line as a whole stays valid JSON.
      if (auto d = ParseJSON(e.ErrorObject->Data)) err["data"] = std::move(*d);
    }
    out += ",\"error\":" + DumpJSON(err);
  }
  out += '}';
  return out;
}

// Takes the tree by rvalue because params and result are moved out of it, which spares copying
// large tool results. The caller must not use the tree afterwards.
std::optional<Envelope> EnvelopeFromJSON(Json&& j) {
  if (!j.is_object()) return std::nullopt;
  Envelope e;
  if (const Json* id = Member(j, "id"); id && !id->is_null()) {
    // An id such as "1" or 1.0 discards the whole message: this client numbers its requests with
    // integers, so it could not match such an id to any of them.
    if (!id->is_number_integer()) return std::nullopt;
    e.ID = id->get<int64_t>();
  }
  if (const Json* m = Member(j, "method"); m && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    e.Method = m->get<std::string>();
  }
  // The cast is sound because j itself is not const; only the lookup returns a pointer to const.
  if (Json* p = const_cast<Json*>(Member(j, "params")); p && !p->is_null()) e.Params = std::move(*p);
  if (Json* r = const_cast<Json*>(Member(j, "result"))) {
    // A null result leaves the field unset, the same as no result. ResultFrom turns both back into
    // null.
    if (!r->is_null()) e.Result = std::move(*r);
  }
  if (const Json* err = Member(j, "error"); err && !err->is_null()) {
    if (!err->is_object()) return std::nullopt;
    RPCError re;
    if (const Json* c = Member(*err, "code"); c && !c->is_null()) {
      if (!c->is_number_integer()) return std::nullopt;
      re.Code = c->get<int64_t>();
    }
    // ReadText returns an error that is true when set, so a message of the wrong type rejects the
    // envelope, as a code of the wrong type does above.
    if (ReadText(*err, "message", re.Message)) return std::nullopt;
    if (const Json* d = Member(*err, "data"); d && !d->is_null()) re.Data = DumpJSON(*d);
    e.ErrorObject = std::move(re);
  }
  return e;
}

std::optional<Envelope> DecodeEnvelope(std::string_view text) {
  auto j = ParseAnswerJSON(text);
  if (!j) return std::nullopt;
  return EnvelopeFromJSON(std::move(*j));
}

Result<Json> ResultFrom(Envelope&& e, int64_t id, std::string_view method) {
  // Comes before the id check because a JSON-RPC server that could not read the request's id
  // answers with an id of null. Checking the id first would hide its error behind a mismatch.
  if (e.ErrorObject) return Fail(e.ErrorObject->AsError());
  if (e.ID && *e.ID == id) {
    if (!e.Result) return Json(nullptr);
    return std::move(*e.Result);
  }
  return Fail(Error::New("mcp: " + std::string(method) + ": response id mismatch"));
}

Json InitializeParams(const std::string& client_name, const std::string& client_version) {
  // Each inner list starts with a string and has two elements, which makes the JSON library build
  // an object and not an array.
  return Json{{"capabilities", Json::object()},
              {"clientInfo", {{"name", client_name}, {"version", client_version}}},
              {"protocolVersion", kProtocolVersion}};
}

Result<ServerInfo> ParseInitializeResult(const Json& raw) {
  auto fail = [](const Error& e) { return Fail(Wrap("mcp: decode initialize result", e)); };
  if (Error e = NeedObject(raw)) return fail(e);
  ServerInfo info;
  if (raw.is_null()) return info;
  std::string ignored;
  // Read only to reject a version that is not a string. The value is dropped, so a server naming
  // another revision is still accepted.
  if (Error e = ReadText(raw, "protocolVersion", ignored)) return fail(e);
  if (const Json* c = Member(raw, "capabilities"); c && !c->is_null()) info.Capabilities = DumpJSON(*c);
  if (const Json* s = Member(raw, "serverInfo"); s && !s->is_null()) {
    if (!s->is_object()) return fail(TypeError("serverInfo", "object"));
    if (Error e = ReadText(*s, "name", info.Name)) return fail(e);
    if (Error e = ReadText(*s, "version", info.Version)) return fail(e);
  }
  return info;
}

Result<ToolsPage> ParseToolsListResult(const Json& raw) {
  auto fail = [](const Error& e) { return Fail(Wrap("mcp: decode tools/list result", e)); };
  if (Error e = NeedObject(raw)) return fail(e);
  ToolsPage page;
  if (raw.is_null()) return page;
  if (const Json* tools = Member(raw, "tools"); tools && !tools->is_null()) {
    if (!tools->is_array()) return fail(TypeError("tools", "array"));
    page.tools.reserve(tools->size());
    for (const auto& t : *tools) {
      auto tool = DecodeTool(t);
      // One tool that cannot be decoded fails the whole page, and with it the listing, so a caller
      // never takes a shortened list for the full one.
      if (!tool) return fail(tool.error());
      page.tools.push_back(std::move(*tool));
    }
  }
  // An absent or null cursor leaves next_cursor empty, which ListToolsWith takes as the last page.
  if (Error e = ReadText(raw, "nextCursor", page.next_cursor)) return fail(e);
  return page;
}

Result<ToolResult> ParseToolCallResult(const Json& raw) {
  auto fail = [](const Error& e) { return Fail(Wrap("mcp: decode tools/call result", e)); };
  if (Error e = NeedObject(raw)) return fail(e);
  ToolResult r;
  if (raw.is_null()) return r;
  if (const Json* content = Member(raw, "content"); content && !content->is_null()) {
    if (!content->is_array()) return fail(TypeError("content", "array"));
    r.Content.reserve(content->size());
    for (const auto& b : *content) {
      if (!b.is_object()) return fail(TypeError("content block", "object"));
      ContentBlock cb;
      if (Error e = ReadText(b, "type", cb.Type)) return fail(e);
      // Blocks that are not text, such as images, keep their place with just their type and
      // whatever text member they have; the rest of their content is not stored.
      if (Error e = ReadText(b, "text", cb.Text)) return fail(e);
      r.Content.push_back(std::move(cb));
    }
  }
  // A tool that reports failure is still a successful decode. Callers must look at IsError as well
  // as at the Result.
  if (Error e = ReadBool(raw, "isError", r.IsError)) return fail(e);
  return r;
}

Result<Json> ToolCallParams(const std::string& name, std::string_view args) {
  Json a = Json::object();
  // Blank arguments and a literal null both become {}, so the server is sent an object in every
  // case; "[1]" is an error before anything is sent.
  if (!TrimSpace(args).empty()) {
    auto parsed = ParseJSON(args);
    if (!parsed) return Fail(Wrap("mcp: marshal params", parsed.error()));
    if (parsed->is_null()) {
      // no arguments
    } else if (!parsed->is_object()) {
      return Fail(Error::New("mcp: marshal params: the arguments are not a JSON object"));
    } else {
      a = std::move(*parsed);
    }
  }
  return Json{{"arguments", std::move(a)}, {"name", name}};
}

Result<std::vector<Tool>> ListToolsWith(const RoundTrip& rt) {
  std::vector<Tool> all;
  std::string cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    Json params = Json::object();
    // The first request carries no cursor at all, not an empty one, since there is no earlier page
    // to continue from.
    if (page > 0) params["cursor"] = cursor;
    auto raw = rt("tools/list", std::move(params));
    if (!raw) return Fail(raw.error());
    auto got = ParseToolsListResult(*raw);
    if (!got) return Fail(got.error());
    for (auto& t : got->tools) all.push_back(std::move(t));
    // Checked after the page's tools are added, so the last page counts. With a limit of 20, a
    // twentieth page without a cursor returns here, while one that names another page ends the
    // loop. The limit also stops a server that keeps handing out cursors.
    if (got->next_cursor.empty()) return all;
    cursor = std::move(got->next_cursor);
  }
  // The tools read so far travel as the error's payload, so a caller can still use them while
  // knowing that the list is incomplete.
  return Fail(Error::WithPayload("mcp: tools/list exceeded " + std::to_string(kMaxToolPages) + " pages",
                                 std::move(all)));
}

}  // namespace internal
}  // namespace kestiva::mcp
