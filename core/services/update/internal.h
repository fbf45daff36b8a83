// Shared by the update service's own files.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/net/http_client.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::update {

inline constexpr std::string_view kBetaTokenHeader = "X-Kestiva-Beta-Token";
inline constexpr int64_t kMaxArtifactBytes = int64_t{1} << 30;

// "what: <strerror(errno)>".
Error Errno(const std::string& what);

// The client options every request to the update server goes through.
net::ClientOptions RequestRules(const std::string& base_url, Duration timeout, const std::string& ca_file);
void LoadHighestSigned(db::Database* db, std::map<std::string, std::string>* out);
// The extension an artifact key's file name must end with; "" for none.
std::string_view KeyExtension(std::string_view key);
// The last path element.
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);
// Removes a folder with its contents, never following links.
void RemoveAll(const std::string& path);
// A new private folder "<base>/<prefix><random>" (0700).
Result<std::string> MakePrivateFolder(const std::string& base, const std::string& prefix);
// Creates "<dir>/<prefix><random><suffix>" exclusively (no links followed)
// with mode 0600; the open descriptor and the path.
Result<std::pair<int, std::string>> CreateExclusive(const std::string& dir, const std::string& prefix,
                                                    const std::string& suffix);

}  // namespace kestiva::services::update
