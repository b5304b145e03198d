#include "hub/store/sqlite_backup.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace tarnwick::hub {
namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, Closer>;

Result<Database> open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return fail("open " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

}  // namespace

Result<> backupSQLiteStore(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return fail("no SQLite store at " + from);
  if (fs::exists(to, ec)) return fail(to + " exists: name a new file");
  // Opened as the hub opens it (a reader of a write-ahead log writes its
  // shared index); nothing is written to it.
  auto source = open(from, SQLITE_OPEN_READWRITE);
  if (!source) return fail(source.error());
  auto target = open(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!target) return fail(target.error());
  // It holds every account's secrets: the owner's alone, before a page of
  // them is in it.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return fail("protect " + to + ": " + ec.message());

  auto failed = [&](const std::string& what) {
    Error e(what + ": " + sqlite3_errmsg(target->get()));
    target->reset();
    fs::remove(to, ec);
    return fail(e);
  };
  sqlite3_backup* backup = sqlite3_backup_init(target->get(), "main", source->get(), "main");
  if (backup == nullptr) return failed("back up " + from);
  // All pages in one step: one read transaction, so one moment's database,
  // whatever the hub writes meanwhile.
  int rc = sqlite3_backup_step(backup, -1);
  for (int tries = 0; (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < 200; ++tries) {
    sqlite3_sleep(50);
    rc = sqlite3_backup_step(backup, -1);
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE || finished != SQLITE_OK) return failed("back up " + from);

  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(target->get(), "PRAGMA integrity_check", -1, &check, nullptr) != SQLITE_OK) {
    return failed("check " + to);
  }
  const bool ok = sqlite3_step(check) == SQLITE_ROW &&
                  std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
  sqlite3_finalize(check);
  if (!ok) return failed("check " + to + ": the copy is damaged");
  return {};
}

}  // namespace tarnwick::hub
