// The tables of the database file, as they are written: columns in this order with exactly these
// declared types, every column nullable, no defaults. The first four are the program's records;
// file_proofs is our own addition beside them (proof of arrival), which the four never refer to,
// and so is the second index of log_storages (the page's record list of a large task).
#pragma once

#include "store/record_map.h"

namespace velmora {

const records::TableSchema& TaskTable();        // task_storages
const records::TableSchema& CredentialTable();  // credential
const records::TableSchema& TransferLogTable(); // log_storages
const records::TableSchema& FileInfoTable();    // bd_file_info
const records::TableSchema& FileProofTable();   // file_proofs

// In the order the schema is brought up to date.
inline const records::TableSchema* const kAllTables[] = {&TaskTable(), &CredentialTable(), &TransferLogTable(),
                                                         &FileInfoTable(), &FileProofTable()};

}  // namespace velmora
