/*
 * Connects page operations to the two engine objects: each handler takes the page's typed
 * arguments, forwards them to the task creator or the queries object, and returns the result
 * through BindPage. Handlers hold references, so they own nothing they call.
 */
#include "engine/page_bindings.h"

#include <string>
#include <string_view>
#include <vector>

#include "page/bind_page.h"

namespace velmora::engine {

void RegisterPageBindings(bridge::UI& ui, TaskCreator& creator, TaskQueries& queries) {
  // Copied into both creating handlers because this local ends with the function; each copy still
  // refers to the window. The result of Eval is discarded, so a script that fails does not affect
  // the task.
  const PageEventSink events = [&ui](std::string_view script) { (void)ui.Eval(script); };
  BindPage<"goTransfer">(ui, [&creator, events](std::vector<std::string> paths, std::string save_to,
                                                std::string dst_file_id) {
    // Files picked directly have no share link behind them, so the last two arguments stay empty;
    // link transfers go through TransferByShareLink instead.
    return creator.Transfer(events, paths, kTaskTypeFile, save_to, dst_file_id, "", "");
  });
  BindPage<"goLinkTransfer">(ui, [&creator, events](std::string link, std::string code, std::string dst_file_id) {
    return creator.TransferByShareLink(events, link, code, dst_file_id);
  });
  BindPage<"goListTasks">(ui, [&queries](int status, int offset, int size) {
    return queries.ListTask(status, offset, size);
  });
  BindPage<"goDeleteTask">(ui, [&queries](int task_id) { return queries.DeleteTask(task_id); });
  BindPage<"goListTransferFileLog">(ui, [&queries](int64_t task_id, int status, int offset, int size) {
    return queries.ListTransferFileLog(task_id, status, offset, size);
  });
  BindPage<"goListProofs">(ui, [&queries](int64_t task_id, int group, int offset, int size) {
    return queries.ListProofs(task_id, group, offset, size);
  });
  BindPage<"goExportProof">(ui, [&queries](int64_t task_id) { return queries.ExportProof(task_id); });
  BindPage<"goRecheckTask">(ui, [&queries](int64_t task_id) { return queries.RecheckTask(task_id); });
}

}  // namespace velmora::engine
