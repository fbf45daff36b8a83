// The JSON forms of the account service's own records. See account_service.h.
#include "core/wire/account_service.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const OAuthOverrideStatus& s) {
  j = OrderedJson{{"configured", s.Configured}, {"client_id", s.ClientID}};
}

void to_json(OrderedJson& j, const AutoconfigResult& r) {
  j = OrderedJson{{"imap_host", r.IMAPHost},
                  {"imap_port", r.IMAPPort},
                  {"smtp_host", r.SMTPHost},
                  {"smtp_port", r.SMTPPort},
                  {"source", r.Source}};
}

}  // namespace kestiva::wire
