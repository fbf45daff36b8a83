// The user's standing watches attached to one sender (scope "sender_note"),
// as the sender panel lists them: the watches store's records and reads.
#pragma once

#include "core/db/watches/watches.h"
