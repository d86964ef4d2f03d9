// Whether a three-way merge patch would change what the server stores.
//
// A JSON merge patch replaces lists whole. A configured list whose members
// the server filled in (a container's imagePullPolicy and
// terminationMessagePath, a port's protocol) therefore differs from the
// live list on every pass, and the patch carries it although the server,
// defaulting the members again, stores no change. Such a patch is still a
// write to every admission webhook and audit sink: a Deployment written
// every minute for nothing.
//
// The patch is applied to the live object here, and the result compared
// with the live object. The patch changes nothing when every difference is
// a field the result lacks and the live object holds that
//   - the configuration applied last time does not name (a field the
//     configuration dropped is a removal and must be written), and
//   - no field manager but this client's own owns in the live object's
//     managedFields, itself or below it (another writer's field is drift,
//     and is undone as before).
// Such a field was filled in by the server, when the object was written
// last, for the writer of that time. The server records it under that
// writer's name (an update owns the defaults it caused), so "owned by no one
// else" is the test, not "owned by no one".
//
// Anything else (a value the result sets that the live object lacks or holds
// otherwise, a list of another length, a removal the configuration asks for)
// is a change. An object without managedFields (a server that keeps none)
// counts as changed whenever the patch is not empty: nothing tells the
// server's fields from another writer's there.
#ifndef QUILLON_CLIENT_WRITE_DECISION_H_
#define QUILLON_CLIENT_WRITE_DECISION_H_

#include <string>
#include <string_view>

#include "json/json.h"

namespace client {

// Whether merge patch `patch` would change `live` in the server's store.
// `last_applied` is the configuration applied last time (null when the
// object records none); `own_manager` is the field manager the server
// records for this client's writes.
bool PatchChangesStoredObject(const nlohmann::json& live, const nlohmann::json& patch,
                              const nlohmann::json& last_applied, std::string_view own_manager);

// The field manager the server records for a write that names none: the
// part of the User-Agent before its first "/", at most 128 characters.
std::string FieldManagerOfUserAgent(std::string_view user_agent);

}  // namespace client

#endif  // QUILLON_CLIENT_WRITE_DECISION_H_
