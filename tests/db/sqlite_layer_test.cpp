#include <gtest/gtest.h>

#include "db/detail/sqlite.h"
#include "support/db_test_util.h"

namespace skiff::test {
namespace {

using detail::Connection;

TEST(StorageErrorText, FormsByPresentFields) {
  const struct {
    StorageError error;
    const char* text;
  } cases[] = {
      {{5, "database is locked"}, "database is locked (code 5)"},
      {{14, std::nullopt}, "an SQLite error (code 14)"},
      {{std::nullopt, "cannot read a text column"}, "cannot read a text column"},
      {{std::nullopt, std::nullopt}, "an SQLite error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

class SqliteLayerTest : public TempDirTest {
 protected:
  std::filesystem::path path_ = temp_ / "layer.db";
  RawDb raw_{path_};
};

TEST_F(SqliteLayerTest, TextColumnsCutAtNulAndRepairUtf8) {
  raw_.exec("CREATE TABLE t (v)");
  auto insert = raw_.connection().prepare("INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_text(1, std::string_view("ab\0cd", 5)));
  ASSERT_TRUE(insert->run());
  raw_.exec("INSERT INTO t (v) VALUES (CAST(x'61ff62' AS TEXT))");
  raw_.exec("INSERT INTO t (v) VALUES (NULL)");

  auto select = raw_.connection().prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(*select->column_text(0), "ab");
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(*select->column_text(0),
            "a\xEF\xBF\xBD"
            "b");
  ASSERT_TRUE(*select->step());
  auto null_text = select->column_text(0);
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().text(), "cannot read a text column");
  EXPECT_EQ(select->column_int64(0), 0);
}

TEST_F(SqliteLayerTest, FailedCommitLeavesNoOpenTransaction) {
  raw_.exec("CREATE TABLE t (v)");
  auto writer = Connection::open(path_);
  ASSERT_TRUE(writer);
  ReadLock reader(path_);
  {
    auto transaction = detail::Transaction::begin_immediate(*writer);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(writer->exec("INSERT INTO t (v) VALUES (1)"));
    auto committed = transaction->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code, 5);
    EXPECT_FALSE(writer->in_transaction());
  }
  reader.release();
  // The connection is back in autocommit mode: the next write lands on its own.
  ASSERT_TRUE(writer->exec("INSERT INTO t (v) VALUES (2)"));
  EXPECT_EQ(raw_.integer("SELECT group_concat(v) FROM t"), 2);
}

TEST_F(SqliteLayerTest, AbandonedTransactionRollsBack) {
  raw_.exec("CREATE TABLE t (v)");
  {
    auto transaction = detail::Transaction::begin_immediate(raw_.connection());
    ASSERT_TRUE(transaction);
    raw_.exec("INSERT INTO t (v) VALUES (1)");
  }
  EXPECT_FALSE(raw_.connection().in_transaction());
  EXPECT_EQ(raw_.integer("SELECT count(*) FROM t"), 0);
}

}  // namespace
}  // namespace skiff::test
