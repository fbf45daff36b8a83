// Which process runs each user's mail engine, on both stores (sql_store.h).
#pragma once

#include "server/internal/store/sql_store.h"

namespace kestiva::server::store {

template <class A>
Error SqlStore<A>::PutEngineOwner(const EngineOwner& o) {
  return a_.With([&](auto& c) -> Error {
    auto r = c.Exec(
        "INSERT INTO engine_owners (user_id, process, address, since) VALUES (?, ?, ?, ?) ON CONFLICT (user_id) DO "
        "UPDATE SET process = excluded.process, address = excluded.address, since = excluded.since",
        {o.UserID, o.Process, o.Address, o.Since});
    return r ? Error() : r.error();
  });
}

template <class A>
Result<std::optional<EngineOwner>> SqlStore<A>::GetEngineOwner(const std::string& user_id) {
  return a_.With([&](auto& c) -> Result<std::optional<EngineOwner>> {
    db::Row row = c.QueryRow("SELECT process, address, since FROM engine_owners WHERE user_id = ?", {user_id});
    if (Is(row.Err(), db::kErrNoRows)) return std::optional<EngineOwner>();
    if (!row.ok()) return Fail(row.Err());
    return std::optional<EngineOwner>(EngineOwner{user_id, row.Text(0), row.Text(1), row.Int64(2)});
  });
}

template <class A>
Result<std::vector<EngineOwner>> SqlStore<A>::ListEngineOwners() {
  return a_.With([&](auto& c) -> Result<std::vector<EngineOwner>> {
    auto rows = c.Query("SELECT user_id, process, address, since FROM engine_owners ORDER BY user_id");
    if (!rows) return Fail(rows.error());
    std::vector<EngineOwner> out;
    while (rows->Next()) out.push_back(EngineOwner{rows->Text(0), rows->Text(1), rows->Text(2), rows->Int64(3)});
    if (Error e = rows->Err()) return Fail(e);
    return out;
  });
}

template <class A>
Error SqlStore<A>::DropEngineOwner(const std::string& user_id, const std::string& process) {
  return a_.With([&](auto& c) -> Error {
    auto r = c.Exec("DELETE FROM engine_owners WHERE user_id = ? AND process = ?", {user_id, process});
    return r ? Error() : r.error();
  });
}

}  // namespace kestiva::server::store
