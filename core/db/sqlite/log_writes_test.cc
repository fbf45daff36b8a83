#include "core/db/sqlite/log_writes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/assert_ok.h"
#include "core/db/sqlite/sqlite.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::db {
namespace {

std::string FileURI(const TestDir& dir) { return "file:" + dir.path() + "/t.db"; }

std::unique_ptr<Conn> OpenOn(const TestDir& dir, const char* vfs, const char* cache_size = "-2000") {
  auto c = Conn::Open(FileURI(dir), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  if (!c) return nullptr;
  EXPECT_FALSE((*c)->ExecScript(std::string("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                                            "PRAGMA wal_autocheckpoint = 0; PRAGMA cache_size = ") +
                                cache_size));
  return std::move(*c);
}

// Rows in t, the sum of their lengths and a check of the whole file, as a
// connection on the default VFS sees them.
struct Seen {
  int64_t rows = -1, bytes = -1;
  std::string check;
};
Seen Look(Conn& reader) {
  Seen s;
  Row r = reader.QueryRow("SELECT count(*), COALESCE(sum(length(v)), 0) FROM t");
  EXPECT_TRUE(r.ok()) << r.Err().Message();
  s.rows = r.Int64(0);
  s.bytes = r.Int64(1);
  Row c = reader.QueryRow("PRAGMA integrity_check");
  s.check = c.ok() ? c.Text(0) : c.Err().Message();
  return s;
}

// Whatever a commit's size and however the pager gets its pages to the log
// (one append at commit, pages spilled early from a small cache, a
// transaction past what is gathered in memory, one rolled back after its
// pages were spilled), another connection sees every committed row the
// moment the commit returns, and the file checks clean, open and reopened.
TEST(LogWritesTest, OtherConnectionsSeeEveryCommitAtOnce) {
  ASSERT_NE(LogWritesVFS(), nullptr);
  struct Case {
    const char* name;
    const char* writer_cache;  // pages (positive) or KiB (negative)
    int rows;                  // rows of `size` bytes in the transaction
    int size;
    bool rollback;
  };
  const Case cases[] = {
      {"one small row", "-2000", 1, 10, false},
      {"a chunk's worth", "-8000", 1500, 3000, false},
      {"spilled from a small cache", "20", 800, 3000, false},
      {"past the gathered limit", "-64000", 4000, 4000, false},
      {"spilled, then rolled back", "20", 800, 3000, true},
      {"small again after all that", "-2000", 3, 100, false},
  };
  TestDir dir;
  auto writer = OpenOn(dir, LogWritesVFS());
  ASSERT_TRUE(writer);
  ASSERT_FALSE(writer->ExecScript("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB); CREATE INDEX t_v ON t(v)"));
  auto reader = OpenOn(dir, nullptr);
  ASSERT_TRUE(reader);
  int64_t rows = 0, bytes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writer->ExecScript(std::string("PRAGMA cache_size = ") + c.writer_cache));
    ASSERT_FALSE(writer->ExecScript("BEGIN IMMEDIATE"));
    auto r = writer->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                          "INSERT INTO t (v) SELECT randomblob(?) FROM n",
                          {int64_t{c.rows}, int64_t{c.size}});
    ASSERT_OK(r);
    ASSERT_FALSE(writer->ExecScript(c.rollback ? "ROLLBACK" : "COMMIT"));
    if (!c.rollback) {
      rows += c.rows;
      bytes += int64_t{c.rows} * c.size;
    }
    Seen s = Look(*reader);
    EXPECT_EQ(s.rows, rows);
    EXPECT_EQ(s.bytes, bytes);
    EXPECT_EQ(s.check, "ok");
  }
  // The writer's own view after reading back its spilled pages.
  Seen own = Look(*writer);
  EXPECT_EQ(own.rows, rows);
  writer.reset();
  reader.reset();
  auto again = OpenOn(dir, nullptr);
  ASSERT_TRUE(again);
  Seen s = Look(*again);
  EXPECT_EQ(s.rows, rows);
  EXPECT_EQ(s.bytes, bytes);
  EXPECT_EQ(s.check, "ok");
}

// A writer killed at any moment leaves every transaction it reported
// committed, none in part, and a file that checks clean.
TEST(LogWritesTest, KilledWriterKeepsEveryCommit) {
  ASSERT_NE(LogWritesVFS(), nullptr);
  constexpr int kRowsPerTx = 300;
  TestDir dir;
  {
    auto setup = OpenOn(dir, nullptr);
    ASSERT_TRUE(setup);
    ASSERT_FALSE(setup->ExecScript("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB); CREATE INDEX t_v ON t(v)"));
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    auto writer = OpenOn(dir, LogWritesVFS(), "40");
    if (!writer) _exit(2);
    for (int32_t n = 1;; ++n) {
      if (writer->ExecScript("BEGIN IMMEDIATE")) _exit(3);
      if (!writer->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                        "INSERT INTO t (v) SELECT randomblob(2000) FROM n",
                        {int64_t{kRowsPerTx}}))
        _exit(4);
      if (writer->ExecScript("COMMIT")) _exit(5);
      if (write(pipe_fds[1], &n, sizeof n) != sizeof n) _exit(6);
    }
  }
  close(pipe_fds[1]);
  int32_t reported = 0, n = 0;
  while (reported < 40 && read(pipe_fds[0], &n, sizeof n) == sizeof n) reported = n;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  while (read(pipe_fds[0], &n, sizeof n) == sizeof n) reported = n;
  close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own, status " << status;
  ASSERT_GE(reported, 40);

  auto after = OpenOn(dir, nullptr);
  ASSERT_TRUE(after);
  Seen s = Look(*after);
  EXPECT_EQ(s.check, "ok");
  EXPECT_GE(s.rows, int64_t{reported} * kRowsPerTx);
  EXPECT_EQ(s.rows % kRowsPerTx, 0) << "a transaction survived in part";
}

}  // namespace
}  // namespace kestiva::db
