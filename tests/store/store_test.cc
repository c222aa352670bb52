/*
 * Checks how InitDb creates, protects and upgrades the database file, and how GetConfigDir chooses
 * its folder. The schema tests read the file through the SQLite library or its command-line shell,
 * so a mistake in the store's own query layer cannot hide a wrong schema. Tests that open a file
 * twice release the first connection before the second InitDb, so the second call depends only on
 * what is on disk. The folder tests run entirely on environment variables and touch no database.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/paths.h"
#include "store/record_map.h"
#include "store/schema.h"
#include "store/task_storage.h"
#include "store_fixture.h"

namespace velmora::testing {

namespace {
namespace fs = std::filesystem;

// Reads sqlite_master with the SQLite library itself, not through the store.
std::vector<std::string> MasterRows(const fs::path& file) {
  // Read-only access ensures that inspecting the schema cannot create or change the file. Rows
  // come in rowid order, so a comparison also covers the order in which tables and indexes were
  // created.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < 4; ++i) {
      if (i) row += " | ";
      // SQLite returns a null pointer for an SQL NULL, as in the sql column of an automatic index,
      // and that becomes the word NULL. The text is copied at once because the pointer is valid
      // only until the next step.
      auto* t = sqlite3_column_text(stmt, i);
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The comparison is on exact text, so a change to a column's order, declared type or quoting in
// the schema has to be repeated here. Only bd_file_info has an automatic index: its primary key is
// a varchar, while an integer primary key is the rowid itself and needs none.
const std::vector<std::string> kFreshSchema = {
    "table | task_storages | task_storages | CREATE TABLE `task_storages` (`id` integer,`task_md5` text,`hv_uid` "
    "text,`bd_uid` text,`src_path` text,`bd_link` text,`bd_code` text,`hv_link` text,`hv_code` text,`dst_file_id` "
    "text,`fmd5` text,`save_to` text,`type` text,`status` integer,`progress` integer,`message` "
    "text,`total_file_count` integer,`download_suc_file_count` integer,`upload_suc_file_count` integer,`create_at` "
    "datetime,`update_at` datetime,`reason` text,`counted` numeric,PRIMARY KEY (`id`))",
    "index | idx_bd_hv_sta | task_storages | CREATE INDEX `idx_bd_hv_sta` ON `task_storages`(`hv_uid`,`bd_uid`,`status`)",
    "table | credential | credential | CREATE TABLE `credential` (`access_token` text,`token_type` "
    "text,`refresh_token` text,`expires_in` integer,`user_id` text,`expires_at` integer,`captcha_token` "
    "text,`device_id` text,`actived` numeric,`client_id` text,`project_id` text)",
    "table | log_storages | log_storages | CREATE TABLE `log_storages` (`id` integer,`task_id` integer,`hv_uid` "
    "text,`bd_uid` text,`task_md5` text,`src_path` text,`is_dir` numeric,`dst_file_id` text,`fmd5` "
    "text,`file_size` integer,`file_name` text,`path` text,`status` integer,`hvfid` text,`hvgcid` text,`save_to` "
    "text,`create_at` datetime,`update_at` datetime,`reason` text,PRIMARY KEY (`id`))",
    "index | idx_bd_hv_tid | log_storages | CREATE INDEX `idx_bd_hv_tid` ON "
    "`log_storages`(`task_id`,`hv_uid`,`bd_uid`,`file_name`)",
    // Ours: the page's newest records of a task without sorting all of them.
    "index | idx_log_task_update | log_storages | CREATE INDEX `idx_log_task_update` ON "
    "`log_storages`(`task_id`,`hv_uid`,`bd_uid`,`update_at`)",
    "table | bd_file_info | bd_file_info | CREATE TABLE `bd_file_info` (`id` varchar(32),`fmd5` "
    "varchar(64),`task_id` integer,`info` varchar(2048),PRIMARY KEY (`id`))",
    "index | sqlite_autoindex_bd_file_info_1 | bd_file_info | NULL",
    // Our own table beside the four (proof of arrival); the four above stay as they were but for
    // the second index of log_storages.
    "table | file_proofs | file_proofs | CREATE TABLE `file_proofs` (`id` integer,`task_id` integer,`log_id` "
    "integer,`path` text,`bd_size` integer,`bd_md5` text,`md5_check` text,`gcid` text,`drive_file_id` "
    "text,`drive_parent_id` text,`drive_size` text,`drive_hash` text,`verdict` text,`note` text,`checked_at` "
    "datetime,PRIMARY KEY (`id`))",
    "index | idx_proof_task_path | file_proofs | CREATE INDEX `idx_proof_task_path` ON "
    "`file_proofs`(`task_id`,`path`)",
};

TEST(InitDbTest, FreshFileHasTheFourTablesTheirIndexesAndTheProofTable) {
  testkit::TempDir dir;
  auto store = InitDb(dir.path());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(MasterRows(dir / "hv_store.db"), kFreshSchema);

  // Opening again changes nothing.
  store->db.reset();
  // This open finds all tables and indexes in place and must neither add nor rebuild any.
  auto again = InitDb(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(MasterRows(dir / "hv_store.db"), kFreshSchema);
}

TEST(InitDbTest, TheSqliteShellSeesTheDeclaredTypes) {
  testkit::TempDir dir;
  auto store = InitDb(dir.path());
  ASSERT_TRUE(store) << store.error();
  // The test needs the sqlite3 program at this path. Its .schema command prints the declaration as
  // stored, so varchar(32) must appear as written and not reduced to text.
  testkit::Subprocess::Options shell_options;
  shell_options.args = {"/usr/bin/sqlite3", (dir / "hv_store.db").string(), ".schema bd_file_info"};
  testkit::Subprocess shell(shell_options);
  ASSERT_EQ(shell.Wait(std::chrono::seconds(10)), 0) << shell.Stderr();
  EXPECT_EQ(shell.Stdout(),
            "CREATE TABLE `bd_file_info` (`id` varchar(32),`fmd5` varchar(64),`task_id` integer,`info` "
            "varchar(2048),PRIMARY KEY (`id`));\n");
}

TEST(InitDbTest, FileIsOwnerOnlyAndWalJournal) {
  testkit::TempDir dir;
  // The file is there beforehand, empty and readable by everyone. SQLite takes a zero-length file
  // as a new database, so the test shows that InitDb tightens the mode of an existing file and not
  // just of one it creates.
  testkit::WriteFile(dir / "hv_store.db", "");
  fs::permissions(dir / "hv_store.db", fs::perms(0644));
  auto store = InitDb(dir.path());
  ASSERT_TRUE(store) << store.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "hv_store.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string mode;
  ASSERT_TRUE(store->db->Query("PRAGMA journal_mode", {}, [&](const DbRow& r) { mode = r.Text(0); }));
  EXPECT_EQ(mode, "wal");
  // The -wal file exists while the connection is open, so this check has to come before the store
  // is released. It looks only at the group and other bits, which must all be clear.
  ASSERT_EQ(::stat((dir / "hv_store.db-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(InitDbTest, StartUpErrors) {
  testkit::TempDir dir;
  // An empty path is refused with its own message, before the "Open db failed:" case that a
  // missing folder leads to. The text is compared character by character.
  auto empty = InitDb("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "path is emtpy");

  auto missing = InitDb(dir / "no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Open db failed:")) << missing.error();
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));  // the store never creates the folder

  // The folder is valid this time. The cache's zero lifetime alone makes the start fail, so an
  // error there is passed on and not ignored.
  auto bad_cache = InitDb(dir.path(), CredentialCache::Options{.life = std::chrono::seconds(0)});
  ASSERT_FALSE(bad_cache);
  EXPECT_TRUE(bad_cache.error().starts_with("init cache failed: new big cache: ")) << bad_cache.error();
}

// An older file: task_storages without reason and counted and without its index, log_storages
// with file_size declared bigint, no credential table.
TEST(InitDbTest, OlderFileIsBroughtUpToDateKeepingRows) {
  testkit::TempDir dir;
  {
    // The old file is written with the SQLite library directly, because InitDb would create the
    // current schema. It has to be closed before InitDb opens the same file.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "hv_store.db").c_str(), &raw), SQLITE_OK);
    // Row 7 gives the upgrade a task to keep. The file size 12345678901 is beyond 32 bits, so a
    // copy through a narrower integer would change it.
    const char* old_schema =
        "CREATE TABLE `task_storages` (`id` integer,`task_md5` text,`hv_uid` text,`bd_uid` text,`src_path` "
        "text,`bd_link` text,`bd_code` text,`hv_link` text,`hv_code` text,`dst_file_id` text,`fmd5` text,`save_to` "
        "text,`type` text,`status` integer,`progress` integer,`message` text,`total_file_count` "
        "integer,`download_suc_file_count` integer,`upload_suc_file_count` integer,`create_at` datetime,`update_at` "
        "datetime,PRIMARY KEY (`id`));"
        "INSERT INTO task_storages (id, task_md5, message, status) VALUES (7, 'm7', 'kept', 2);"
        "CREATE TABLE `log_storages` (`id` integer,`task_id` integer,`file_size` bigint,`file_name` text,PRIMARY KEY "
        "(`id`));"
        "INSERT INTO log_storages (id, task_id, file_size, file_name) VALUES (3, 7, 12345678901, 'a.bin');";
    ASSERT_EQ(sqlite3_exec(raw, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  auto store = InitDb(dir.path());
  ASSERT_TRUE(store) << store.error();
  Db& db = *store->db;

  // Returns one "name:type " group per column in table order, each ending in a space. That
  // trailing space is part of the expected strings below.
  auto column_types = [&](const char* table) {
    std::string out;
    std::vector<DbValue> args{std::string(table)};
    EXPECT_TRUE(db.Query("SELECT name, type FROM pragma_table_info(?)", args, [&](const DbRow& r) {
      // The pragma spells the common type names in capitals; the file keeps them as declared.
      std::string type(r.Text(1));
      // std::tolower is undefined for negative values, hence the cast to unsigned char first.
      for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out += std::string(r.Text(0)) + ":" + type + " ";
    }));
    return out;
  };
  // The two missing columns come at the end, after update_at, in the order reason, counted.
  EXPECT_TRUE(column_types("task_storages").ends_with("update_at:datetime reason:text counted:numeric "));
  // file_size was the third column of the old table and is now the tenth, with its type changed
  // from bigint to integer. Appending columns could not give this order, so the table has taken on
  // the full current layout.
  EXPECT_EQ(column_types("log_storages"),
            "id:integer task_id:integer hv_uid:text bd_uid:text task_md5:text src_path:text is_dir:numeric "
            "dst_file_id:text fmd5:text file_size:integer file_name:text path:text status:integer hvfid:text "
            "hvgcid:text save_to:text create_at:datetime update_at:datetime reason:text ");
  // The old file had no credential table, so finding its first column shows that the table was
  // created. The length 18 is that of "access_token:text ".
  EXPECT_EQ(column_types("credential").substr(0, 18), "access_token:text ");

  std::vector<std::string> indexes;
  // The idx prefix leaves out the automatic index of bd_file_info, whose name starts with sqlite_.
  ASSERT_TRUE(db.Query("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx%' ORDER BY name", {},
                       [&](const DbRow& r) { indexes.emplace_back(r.Text(0)); }));
  // The older file also gains our own proof table and our indexes.
  EXPECT_EQ(indexes,
            (std::vector<std::string>{"idx_bd_hv_sta", "idx_bd_hv_tid", "idx_log_task_update", "idx_proof_task_path"}));

  TaskStore tasks(db);
  auto task = tasks.GetTaskById(7);
  ASSERT_TRUE(task) << task.error().message;
  EXPECT_EQ(task->message, "kept");
  EXPECT_EQ(task->status, 2);
  // The old row never had a reason, yet it reads as an empty string and not as an error.
  EXPECT_EQ(task->reason, "");
  int64_t size = 0;
  std::string name;
  ASSERT_TRUE(db.Query("SELECT file_size, file_name FROM log_storages WHERE id = 3", {}, [&](const DbRow& r) {
    size = r.Int(0);
    name = r.Text(1);
  }));
  EXPECT_EQ(size, 12345678901);
  EXPECT_EQ(name, "a.bin");

  // The upgraded file takes new rows with every column.
  TaskStorage fresh;
  // Sets the two columns that the upgrade added, so the save would fail if either were missing.
  fresh.reason = "r";
  fresh.counted = true;
  ASSERT_TRUE(tasks.SaveTask(fresh));
  // The record had no id, so SQLite assigned one above the largest present: 7 + 1 = 8.
  EXPECT_EQ(fresh.id, 8);

  // The altered file opens again without further changes.
  auto before = MasterRows(dir / "hv_store.db");
  store->db.reset();
  // The upgrade has to settle after one run. If a difference were still detected, the tables would
  // be altered again at every start.
  auto reopened = InitDb(dir.path());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(MasterRows(dir / "hv_store.db"), before);
}

TEST(GetConfigDirTest, OrderOfSources) {
  const fs::path exe_dir = platform::ExecutableDir();
  // A null pointer leaves the variable unset and an empty string defines it as empty; the lookup
  // treats the two differently.
  struct Case {
    const char* name;
    const char* config_dir;  // nullptr: unset
    const char* appdata;
    const char* xdg;
    fs::path want;
  };
  // The first variable that is set wins, in column order. A relative value is joined to the
  // executable's folder and normalised, and an empty one gives that folder itself without falling
  // through to APPDATA. The two later sources get a Velmora subfolder, while the first is used as
  // it stands.
  const Case cases[] = {
      {"absolute", "/srv/velmora-conf", "/appdata", "/xdg", "/srv/velmora-conf"},
      {"relative to the executable", "conf/sub", "/appdata", "/xdg", exe_dir / "conf/sub"},
      {"relative climbing out", "../conf", "/appdata", "/xdg", (exe_dir / "../conf").lexically_normal()},
      {"defined but empty", "", "/appdata", "/xdg", exe_dir},
      {"appdata", nullptr, "/appdata", "/xdg", "/appdata/Velmora"},
      {"per-user folder without appdata", nullptr, nullptr, "/xdg", "/xdg/Velmora"},
  };
  for (const auto& c : cases) {
    // The guards need names, because an unnamed temporary would be destroyed at the end of its own
    // statement, before GetConfigDir runs.
    ScopedEnv a("VELMORA_CONFIG_DIR", c.config_dir);
    ScopedEnv b("APPDATA", c.appdata);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(GetConfigDir(), c.want) << c.name;
  }
  // With all three variables unset, the last source is .config under HOME, again with the Velmora
  // subfolder.
  ScopedEnv a("VELMORA_CONFIG_DIR", nullptr);
  ScopedEnv b("APPDATA", nullptr);
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  ScopedEnv h("HOME", "/home/someone");
  EXPECT_EQ(GetConfigDir(), fs::path("/home/someone/.config/Velmora"));
}

}  // namespace
}  // namespace velmora::testing
