// The Hovana drive API of velmora-sim: per-user drive trees (seeded on a user's first request),
// listing with filters and page tokens, folder creation and upload announcement (duplicate names
// and ignore_duplicated_name, instant completion for content the drive already knows), file
// deletion and upload-task deletion. A file the drive cannot complete at once gets an upload task
// and an object-storage grant (sim/oss_service.h); storing the object completes it. Access tokens
// are those the simulated account services issued (ID tokens of the web sign-in included).
//
// It checks what a genuine client sends and answers a wrong one with an error (and a wire error
// in the stats): the "Authorization" "Bearer <token>", a non-empty "x-device-id", the client's
// "User-Agent", no "Content-Type", the "x-client-id" of the settings on uploads, a listing query
// with exactly filters, limit, page_token, parent_id and with_audit "true" in alphabetical order,
// and, after a captcha demand, the captcha token both as "x-captcha-token" and as the
// "captcha_token" query parameter.
//
// Service routes: GET /drive/v1/files, POST /drive/v1/files, DELETE /drive/v1/files/<id>,
// DELETE /drive/v1/tasks?task_ids=...
//
// Control API on the same server (JSON bodies):
//   POST /__sim/hovana/drive/files   {"user_id", "parent_id", "name", "kind"?, "size"?, "hash"?,
//                                     "phase"?, "trashed"?} -> {"id"}   adds an entry
//   POST /__sim/hovana/drive/known   {"hash"}   content the drive already holds (instant uploads)
//   POST /__sim/hovana/drive/config  {"captcha_demands": n, "unauthenticated_demands": n,
//                                     "no_resumable_demands": n}
//       the next n drive requests are answered "captcha_invalid" / "unauthenticated"; the next n
//       file creations that need an upload answer without object-storage credentials
//   POST /__sim/hovana/drive/alter   {"id", "size"?, "hash"?, "remove"?}  changes the size or hash
//       the drive reports for a file of any user, or (remove true) deletes it, as when the drive's
//       copy changed after a task ended
//   POST /__sim/hovana/drive/damage  {"name"}  a file of that name, once complete, reports another
//       hash than the content it received (a copy spoiled on arrival)
//   GET  /__sim/hovana/drive/requests  what the drive received (method, path, raw query, headers;
//                                      the Authorization value replaced by whether it was valid)
//   GET  /__sim/hovana/drive/tree?user_id=  every entry of the user's drive, tasks too
//   GET  /__sim/hovana/drive/stats     counters and wire errors
//   POST /__sim/hovana/drive/reset     log, counters, config and damage back to their start
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace httplib {
class Server;
}

namespace velmora::sim {

class Sim;

// The seeded tree of every user: "我的资源" (folder), "迁移 目标" (folder), "readme.txt", a
// folder "many" with 25 files for paging, a trashed file and an unfinished upload (both hidden
// by the default filter).
void InstallHovanaDrive(Sim& sim, httplib::Server& server);

// The object-storage side has the object of `file_id`'s upload task with this gcid and size: the
// file becomes complete and its task ends. The refusal's text when the drive is not waiting for
// exactly that content (no task, another gcid or size).
std::optional<std::string> CompleteDriveUpload(Sim& sim, const std::string& user, const std::string& file_id,
                                               const std::string& gcid, int64_t size);

}  // namespace velmora::sim
