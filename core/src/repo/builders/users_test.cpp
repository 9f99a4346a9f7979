/*
 * Checks how users are created, replaced, listed, changed and removed, and how their capabilities
 * are looked up. A new repository already holds three users, anonymous, developer and nobody, so a
 * count of 4 means that one was added. States the builders cannot produce, such as a NULL
 * capability, are set up with raw SQL on a borrowed connection. The read-write handle has only one
 * connection, so those borrowings sit in their own blocks and end before the next repository call.
 */
#include "zelk_quarvel/repo/builders/users.h"

#include <gtest/gtest.h>

#include <chrono>

#include "repo/database_internal.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"
#include "zelk_quarvel/password.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {
namespace {

using testing::count_rows;
using testing::query;
using testing::query_value;
using testing::Rows;

class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Repository>> created = Repository::init(dir_ / "db.quarvel");
    ASSERT_TRUE(created) << created.error().display();
    repo_ = *created;
  }

  const Database& db() { return repo_->db(); }

  // Tests index the result by position: 0 uid, 1 pw, 2 cap, 3 cookie, 4 info. A NULL column reads
  // as the text "NULL", unlike an empty one.
  Rows row_of(std::string_view login) {
    return query(db(),
                 "SELECT uid, pw, cap, cookie, info FROM user WHERE login = '" + std::string(login) + "'", 5);
  }

  // The Result tells whether the database was reached, the optional whether there is a capability
  // text. EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
  std::optional<std::string> capabilities(std::string_view login) {
    Result<std::optional<std::string>> caps = repo_->get_user_capabilities_internal(login);
    EXPECT_TRUE(caps) << caps.error().display();
    return caps ? *caps : std::nullopt;
  }

  testing::TempDir dir_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(UsersTest, CreatingAnExistingLoginReplacesTheWholeRow) {
  ASSERT_TRUE(repo_->users().create("alice").capabilities("v").execute());
  const Rows first = row_of("alice");
  ASSERT_EQ(first.size(), 1u);
  // Columns the builder never writes must not survive a replacement.
  ASSERT_EQ(count_rows(db(), "user"), 4);
  {
    // Fills two columns by hand, so that a replacement which merely updated the old row would be
    // noticed below.
    Result<PooledConnection> conn = db().connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("UPDATE user SET cookie = 'c', info = 'i' WHERE login = 'alice'"));
  }

  ASSERT_TRUE(repo_->users().create("alice").capabilities("ai").execute());
  const Rows second = row_of("alice");
  ASSERT_EQ(second.size(), 1u);
  // INSERT OR REPLACE deletes the conflicting row and inserts another, so nothing that refers to a
  // user by uid carries over.
  EXPECT_NE(second[0][0], first[0][0]) << "a replaced user gets a new uid";
  EXPECT_EQ(second[0][1], "");
  EXPECT_EQ(second[0][2], "ai");
  EXPECT_EQ(second[0][3], "NULL");
  EXPECT_EQ(second[0][4], "NULL");
  EXPECT_EQ(count_rows(db(), "user"), 4);
}

TEST_F(UsersTest, CapabilitiesAreRequiredButMayBeEmpty) {
  // A password alone is not enough: execute returns before it hashes anything or borrows a
  // connection.
  Status missing = repo_->users().create("bob").password("hunter2").execute();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Invalid artifact format: user capabilities are required");
  EXPECT_EQ(count_rows(db(), "user"), 3) << "nothing is written";

  // Neither the login nor the capability string is checked.
  ASSERT_TRUE(repo_->users().create("").capabilities("").execute());
  // Capabilities set to empty text are stored and found as such, which differs from never having
  // been set.
  EXPECT_EQ(capabilities(""), std::optional<std::string>(""));
  EXPECT_EQ(query(db(), "SELECT pw, cap FROM user WHERE login = ''", 2), (Rows{{"", ""}}));
}

TEST_F(UsersTest, PasswordIsStoredAsAVerifiableArgon2idHash) {
  const std::string password = "correct horse battery staple";
  ASSERT_TRUE(repo_->users().create("alice").password(password).capabilities("v").execute());
  ASSERT_TRUE(repo_->users().create("bob").password(password).capabilities("v").execute());
  ASSERT_TRUE(repo_->users().create("carol").capabilities("v").execute());

  const std::string alice = query_value(db(), "SELECT pw FROM user WHERE login = 'alice'");
  const std::string bob = query_value(db(), "SELECT pw FROM user WHERE login = 'bob'");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(alice.rfind("$argon2id$", 0), 0u) << alice;
  EXPECT_EQ(alice.find(password), std::string::npos);
  EXPECT_TRUE(verify_password(alice, password));
  EXPECT_FALSE(verify_password(alice, "correct horse battery stapler"));
  EXPECT_NE(alice, bob) << "each hash has its own salt";

  // No password: the empty text, which matches only the empty password.
  const std::string carol = query_value(db(), "SELECT pw FROM user WHERE login = 'carol'");
  EXPECT_EQ(carol, "");
  EXPECT_TRUE(verify_password(carol, ""));
  EXPECT_FALSE(verify_password(carol, "x"));
  EXPECT_FALSE(verify_password("$argon2id$garbage", "x"));
}

TEST_F(UsersTest, CapabilityLookupIsAbsentForUnknownOrNullButNeverFails) {
  ASSERT_TRUE(repo_->users().create("alice").capabilities("ghijkr").execute());
  ASSERT_TRUE(repo_->users().create("nullcap").capabilities("x").execute());
  ASSERT_TRUE(repo_->users().create("blobcap").capabilities("x").execute());
  {
    Result<PooledConnection> conn = db().connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("UPDATE user SET cap = NULL WHERE login = 'nullcap'"));
    // x'6162' holds the bytes of "ab", but SQLite keeps it as a blob even in a text column. The
    // lookup accepts only the Text type, so the user reads as having no capabilities.
    ASSERT_TRUE((*conn)->execute("UPDATE user SET cap = x'6162' WHERE login = 'blobcap'"));
  }
  const struct {
    const char* login;
    std::optional<std::string> expected;
  } rows[] = {
      {"alice", "ghijkr"},       {"anonymous", "cgjorz"},   {"nobody", ""},          {"ALICE", std::nullopt},
      {"nullcap", std::nullopt}, {"blobcap", std::nullopt}, {"ghost", std::nullopt},
  };
  // ALICE finds nothing although alice exists, so logins are compared with case. The user nobody
  // has an empty text, not an absent one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.login);
    EXPECT_EQ(capabilities(row.login), row.expected);
  }
}

TEST_F(UsersTest, SetCapabilitiesUpdatesOnlyExistingUsers) {
  ASSERT_TRUE(repo_->users().create("alice").capabilities("v").execute());
  {
    Result<PooledConnection> conn = db().connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("UPDATE user SET mtime = 0 WHERE login = 'alice'"));
  }
  Result<UserRef> alice = repo_->users().get("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->login(), "alice");
  ASSERT_TRUE(alice->set_capabilities("aemrsw"));
  EXPECT_EQ(capabilities("alice"), std::optional<std::string>("aemrsw"));
  // The bound is the Julian day of 1970-01-01 00:00 UTC; with mtime set to 0 above, only a fresh
  // time stamp can exceed it.
  EXPECT_GT(std::stod(query_value(db(), "SELECT mtime FROM user WHERE login = 'alice'")), 2440587.5);

  Result<UserRef> ghost = repo_->users().get("ghost");
  ASSERT_TRUE(ghost) << "an unknown login still gives a handle";
  // The UPDATE matches no row, which is not an error, and the count below shows that it creates
  // none.
  EXPECT_TRUE(ghost->set_capabilities("a"));
  EXPECT_EQ(count_rows(db(), "user"), 4);
  EXPECT_EQ(capabilities("ghost"), std::nullopt);
}

TEST_F(UsersTest, DeleteReportsWhetherAUserWasRemoved) {
  ASSERT_TRUE(repo_->users().create("alice").capabilities("v").execute());
  Result<bool> first = repo_->users().remove("alice");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  Result<bool> second = repo_->users().remove("alice");
  ASSERT_TRUE(second);
  // The second DELETE changes no row, so changes() gives 0 and remove reports false without
  // failing.
  EXPECT_FALSE(*second);
  EXPECT_EQ(query(db(), "SELECT login FROM user ORDER BY login"),
            (Rows{{"anonymous"}, {"developer"}, {"nobody"}}));
}

TEST_F(UsersTest, ListIsInByteOrderAndSkipsNullCapabilities) {
  for (const char* login : {"bob", "\xc3\x89mile", "Zed", "alice", "nullcap"}) {
    // Each capability text is built from its login, so a value paired with the wrong user would
    // show.
    ASSERT_TRUE(repo_->users().create(login).capabilities(std::string("c-") + login).execute());
  }
  {
    Result<PooledConnection> conn = db().connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("UPDATE user SET cap = NULL WHERE login = 'nullcap'"));
  }
  Result<std::vector<UserEntry>> users = repo_->users().list();
  ASSERT_TRUE(users) << users.error().display();
  // Three users present from the start plus five new ones, less nullcap, make seven. Bytes decide
  // the order: Z (0x5a) comes before a (0x61), and the accented name, starting with 0xc3, comes
  // last.
  const std::vector<UserEntry> expected = {
      {"Zed", "c-Zed"},
      {"alice", "c-alice"},
      {"anonymous", "cgjorz"},
      {"bob", "c-bob"},
      {"developer", "deghijkmnorstvwz"},
      {"nobody", ""},
      {"\xc3\x89mile", "c-\xc3\x89mile"},
  };
  EXPECT_EQ(*users, expected);
}

TEST_F(UsersTest, StatementFailuresAreDatabaseErrorsThatNeverShowThePassword) {
  const std::string password = "s3cret-value";
  const struct {
    const char* name;
    std::function<Status(const Repository&)> operation;
  } rows[] = {
      {"create",
       [&](const Repository& r) {
         return r.users().create("alice").password(password).capabilities("v").execute();
       }},
      {"set", [](const Repository& r) { return r.users().get("alice")->set_capabilities("v"); }},
      {"list",
       [](const Repository& r) -> Status {
         Result<std::vector<UserEntry>> users = r.users().list();
         if (!users) return users.error();
         return {};
       }},
      {"remove",
       [](const Repository& r) -> Status {
         Result<bool> removed = r.users().remove("alice");
         if (!removed) return removed.error();
         return {};
       }},
  };
  // Without the forced failure, setting or removing the absent alice would succeed, so an error
  // here can only come from the failing statement. For "set", get runs no statement, which leaves
  // the UPDATE as the first one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    db().fail_statement_for_testing(1);
    Status failed = row.operation(*repo_);
    db().fail_statement_for_testing(0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
    EXPECT_EQ(failed.error().display().find(password), std::string::npos);
    EXPECT_EQ(failed.error().debug().find(password), std::string::npos);
  }
  EXPECT_EQ(count_rows(db(), "user"), 3);
}

TEST_F(UsersTest, OnlyAnUnreachableDatabaseFailsTheLookups) {
  // The wait is cut short so that the two calls below time out quickly while held keeps the
  // connection until the test ends.
  DatabaseTestAccess::set_connection_wait(db(), std::chrono::milliseconds(10));
  Result<PooledConnection> held = db().connection();  // the read-write handle's only connection
  ASSERT_TRUE(held);

  Result<UserRef> user = repo_->users().get("alice");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().display(),
            "Connection pool error: Failed to get connection from pool: timed out waiting for connection");
  // This lookup turns statement failures into "no capabilities", but a connection it cannot get
  // must still come out as an error, or callers would take it for an unknown user.
  Result<std::optional<std::string>> caps = repo_->get_user_capabilities_internal("alice");
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().kind(), ErrorKind::Pool);
}

}  // namespace
}  // namespace zq
