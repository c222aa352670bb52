// The four tables of the database file, as they are written: columns in this order with exactly
// these declared types, every column nullable, no defaults.
#pragma once

#include "store/record_map.h"

namespace velmora {

const records::TableSchema& TaskTable();        // task_storages
const records::TableSchema& CredentialTable();  // credential
const records::TableSchema& TransferLogTable(); // log_storages
const records::TableSchema& FileInfoTable();    // bd_file_info

// In the order the schema is brought up to date.
inline const records::TableSchema* const kAllTables[] = {&TaskTable(), &CredentialTable(), &TransferLogTable(),
                                                         &FileInfoTable()};

}  // namespace velmora
