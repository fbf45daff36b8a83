// Answers can carry large tool results; the general JSON parser reads
// strings a character at a time (about 1 ms per 100 KB), which is most of
// a call's cost. Boost.JSON reads them a hundred times faster. Its tree is
// taken over only where the outcome is the same as the general parser's:
// documents with floating-point numbers, deeper nesting or anything it
// refuses go to the general parser, so what is accepted and every value
// stay as before.
#include <boost/json/src.hpp>

#include "core/mcp/internal.h"

namespace kestiva::mcp::internal {

namespace {

namespace bj = boost::json;

constexpr size_t kFastDepth = 64;

// false where the document must go to the general parser.
bool Convert(const bj::value& v, Json& out, size_t depth) {
  switch (v.kind()) {
    case bj::kind::null:
      out = nullptr;
      return true;
    case bj::kind::bool_:
      out = v.get_bool();
      return true;
    // Signed and unsigned as the general parser stores them: what has a
    // minus sign is signed ("-0" aside, which reads as an unsigned 0).
    case bj::kind::int64:
      if (v.get_int64() < 0) {
        out = static_cast<Json::number_integer_t>(v.get_int64());
      } else {
        out = static_cast<Json::number_unsigned_t>(v.get_int64());
      }
      return true;
    case bj::kind::uint64:
      out = static_cast<Json::number_unsigned_t>(v.get_uint64());
      return true;
    case bj::kind::double_:
      return false;
    case bj::kind::string: {
      const bj::string& s = v.get_string();
      out = std::string(s.data(), s.size());
      return true;
    }
    case bj::kind::array: {
      if (depth >= kFastDepth) return false;
      out = Json::array();
      const bj::array& a = v.get_array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(a.size());
      for (const bj::value& item : a) {
        items.emplace_back();
        if (!Convert(item, items.back(), depth + 1)) return false;
      }
      return true;
    }
    case bj::kind::object: {
      if (depth >= kFastDepth) return false;
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      // Duplicate keys were already reduced to the last, as the general
      // parser does.
      for (const bj::key_value_pair& m : v.get_object()) {
        Json& slot = members[std::string(m.key())];
        if (!Convert(m.value(), slot, depth + 1)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Json> ParseAnswerJSON(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = kFastDepth;
  bj::error_code ec;
  bj::monotonic_resource mr;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, &mr, opts);
  if (!ec) {
    Json out;
    if (Convert(v, out, 0)) return out;
  }
  return ParseJSON(text);
}

}  // namespace kestiva::mcp::internal
