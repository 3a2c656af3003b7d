#pragma once
// The backup mirror routes; none looks at the vault or at a Vesk:
//   GET  /v1/backup              get_backup          {"mirror": MirrorStatus}
//   PUT  /v1/backup/mirror       put_backup_mirror   MirrorBody; {"copied": n, "mirror": ...}
//   POST /v1/backup/mirror/sync  sync_backup_mirror  {"copied": n, "mirror": ...}
// PUT stores the folder (400 with the mirror's refusal as plain text, and no pass), then both
// run one pass on the blocking pool and wait for it; a pass that does not finish counts 0.
#include <functional>

#include "api/table.hpp"
#include "mirror/mirror.hpp"

namespace dozez::api {

// The mirror the routes act on, looked up per request: the process-wide one in the daemon.
using MirrorAccess = std::function<mirror::MirrorState&()>;

Endpoint get_backup(MirrorAccess mirror);
Endpoint put_backup_mirror(MirrorAccess mirror);
Endpoint sync_backup_mirror(MirrorAccess mirror);

}  // namespace dozez::api
