// The engine's share of the page's operations (page/bindings.h): creating tasks from Baidu files
// or a share link, listing and deleting tasks, a task's per-file records and its proof of arrival.
#pragma once

#include "bridge/window.h"
#include "engine/task_query.h"
#include "engine/transfer.h"

namespace velmora::engine {

// Registers goTransfer, goLinkTransfer, goListTasks, goDeleteTask and goListTransferFileLog on
// `ui`, in the table's order, then our own goListProofs, goExportProof and goRecheckTask. Events of a new or re-queued task go to `ui`'s page. Both objects
// must outlive the window's bindings.
void RegisterPageBindings(bridge::UI& ui, TaskCreator& creator, TaskQueries& queries);

}  // namespace velmora::engine
