// Running the hub: kestiva-sync with no argument.
#pragma once

namespace kestiva::server {

// Opens the store and the vault, loads the sealed channel's keys, serves
// the API on KESTIVA_SYNC_ADDR until SIGINT or SIGTERM, then drains for up
// to 15 s. Returns the exit status.
int Serve();

}  // namespace kestiva::server
