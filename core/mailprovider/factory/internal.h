// Shared between the factory and the token refresher of this folder.
#pragma once

#include <memory>

#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/mailprovider/factory/token_refresher.h"

namespace kestiva::mailprovider::factory::internal {

// The refresher of a stored OAuth credential (auth type already checked):
// Microsoft for "outlook" accounts or a "microsoft" credential, else Google.
Result<std::shared_ptr<TokenRefresher>> BuildRefresher(std::shared_ptr<db::Database> db, const db::Account& account,
                                                       const db::AccountCredential& cred);

}  // namespace kestiva::mailprovider::factory::internal
