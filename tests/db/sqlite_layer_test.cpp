#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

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

  // Table t with one column v holding `values` ("(1), (2)").
  void make_table(const std::string& values) {
    raw_.exec("CREATE TABLE t (v)");
    raw_.exec("INSERT INTO t (v) VALUES " + values);
  }
};

// How many of the compiled statements that a connection holds pass `counted`.
template <class Counted>
std::size_t statements_on(Connection& connection, Counted counted) {
  std::size_t count = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(connection.handle(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(connection.handle(), stmt)) {
    count += counted(stmt) ? 1 : 0;
  }
  return count;
}
std::size_t statements_on(Connection& connection) {
  return statements_on(connection, [](sqlite3_stmt*) { return true; });
}
std::size_t statements_on(Connection& connection, const std::string& text) {
  return statements_on(connection, [&](sqlite3_stmt* stmt) { return sqlite3_sql(stmt) == text; });
}
std::size_t busy_statements_on(Connection& connection) {
  return statements_on(connection, [](sqlite3_stmt* stmt) { return sqlite3_stmt_busy(stmt) != 0; });
}

// A statement left in the middle of its rows, with a parameter bound, comes back to the next
// caller of its text as if new: compiled once, at its start, nothing bound, holding no snapshot
// (another connection's write shows at once).
TEST_F(SqliteLayerTest, AStatementOfTheSameTextIsCompiledOnceAndComesBackAtItsStart) {
  raw_.exec("PRAGMA journal_mode = WAL");
  make_table("(1), (2), (3)");
  Connection& connection = raw_.connection();
  const std::string text = "SELECT v, (SELECT count(*) FROM t) FROM t WHERE v >= ?1 OR ?1 IS NULL ORDER BY v";
  {
    auto select = connection.prepare(text);
    ASSERT_TRUE(select);
    ASSERT_TRUE(select->bind_int64(1, 2));
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_int64(0), 2);
  }
  EXPECT_EQ(statements_on(connection, text), 1u);
  EXPECT_EQ(busy_statements_on(connection), 0u);

  auto writer = Connection::open(path_);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec("INSERT INTO t (v) VALUES (0)"));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto again = connection.prepare(text);
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->column_int64(0), 0) << "unbound and from the first row";
    EXPECT_EQ(again->column_int64(1), 4) << "the other connection's row is seen";
  }
  EXPECT_EQ(statements_on(connection, text), 1u);
}

// Two statements of one text in use at once run apart; one of them is kept afterwards. A text
// that failed to compile (its table not made yet) is compiled and kept once it can be.
TEST_F(SqliteLayerTest, StatementsOfOneTextInUseTogetherRunApartAndOneIsKept) {
  make_table("(1), (2)");
  Connection& connection = raw_.connection();
  const std::string text = "SELECT v FROM t ORDER BY v";
  {
    auto first = connection.prepare(text);
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first->step());
    auto second = connection.prepare(text);
    ASSERT_TRUE(second);
    ASSERT_TRUE(*second->step());
    EXPECT_EQ(second->column_int64(0), 1);
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(first->column_int64(0), 2);
    EXPECT_EQ(statements_on(connection, text), 2u);
  }
  EXPECT_EQ(statements_on(connection, text), 1u);

  const std::string later = "SELECT count(*) FROM later";
  EXPECT_FALSE(connection.prepare(later));
  raw_.exec("CREATE TABLE later (v)");
  for (int round = 0; round < 2; ++round) {
    auto counted = connection.prepare(later);
    ASSERT_TRUE(counted) << counted.error().text();
    ASSERT_TRUE(*counted->step());
    EXPECT_EQ(counted->column_int64(0), 0);
  }
  EXPECT_EQ(statements_on(connection, later), 1u);
}

// The cache holds a bounded number of texts; others are compiled per use and finalised after.
// A connection moved keeps its cache, and one replaced finalises what it kept (the sanitizers'
// leak check sees any statement left behind).
TEST_F(SqliteLayerTest, TheStatementCacheIsBoundedAndGoesWithItsConnection) {
  Connection& connection = raw_.connection();
  const std::size_t before = statements_on(connection);
  const std::size_t texts = Connection::kCachedStatements + 8;
  for (std::size_t i = 0; i < texts; ++i) {
    auto select = connection.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(select);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_int64(0), static_cast<std::int64_t>(i));
  }
  EXPECT_LE(statements_on(connection), Connection::kCachedStatements);
  EXPECT_GE(statements_on(connection), Connection::kCachedStatements - before);

  auto opened = Connection::open(temp_ / "moved.db");
  ASSERT_TRUE(opened);
  const std::string text = "SELECT 41 + 1";
  ASSERT_TRUE(opened->prepare(text));
  Connection moved = std::move(*opened);
  {
    auto select = moved.prepare(text);
    ASSERT_TRUE(select);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_int64(0), 42);
  }
  EXPECT_EQ(statements_on(moved, text), 1u);
  auto replacement = Connection::open(":memory:");
  ASSERT_TRUE(replacement);
  moved = std::move(*replacement);
  EXPECT_EQ(statements_on(moved), 0u);
}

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
  raw_.exec("PRAGMA journal_mode = WAL");
  raw_.exec("CREATE TABLE t (v)");
  auto writer = Connection::open(path_);
  ASSERT_TRUE(writer);
  {
    FullDisk full(path_);
    auto transaction = detail::Transaction::begin_immediate(*writer);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(writer->exec("INSERT INTO t (v) VALUES (1)"));
    auto committed = transaction->commit();
    full.release();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code, 10);
    EXPECT_FALSE(writer->in_transaction());
  }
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
