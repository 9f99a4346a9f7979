// UsersBuilder, UserBuilder and UserRef: the statements on the user table, and the capability lookup
// of Repository. Each operation is one statement (plus a read of its change count) on one connection.
#include "zelk_quarvel/repo/builders/users.h"

#include "zelk_quarvel/password.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {

namespace {

// Runs `statement` to its end; rows it yields are ignored.
Status run_to_end(Statement& statement) {
  for (;;) {
    Result<bool> row = statement.step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

}  // namespace

UserBuilder::~UserBuilder() { wipe_secret(password_); }

UserBuilder& UserBuilder::password(std::string_view text) & {
  wipe_secret(password_);
  password_ = std::string(text);
  return *this;
}
UserBuilder&& UserBuilder::password(std::string_view text) && { return std::move(password(text)); }
UserBuilder& UserBuilder::capabilities(std::string_view text) & {
  capabilities_ = std::string(text);
  return *this;
}
UserBuilder&& UserBuilder::capabilities(std::string_view text) && { return std::move(capabilities(text)); }

Status UserBuilder::execute() const {
  if (!capabilities_) return ZelkQuarvelError::invalid_artifact("user capabilities are required");
  // Hashing takes a large fraction of a second: do it before borrowing the repository's connection.
  Result<std::string> stored = hash_password(password_);
  if (!stored) return stored.error();

  Result<PooledConnection> conn = repo_->db().connection();
  if (!conn) return conn.error();
  Result<Statement> insert = (*conn)->prepare(
      "INSERT OR REPLACE INTO user(login, pw, cap, mtime) VALUES (?1, ?2, ?3, julianday('now'))");
  if (!insert) return insert.error();
  if (Status s = insert->bind(1, std::string_view(login_)); !s) return s;
  if (Status s = insert->bind(2, std::string_view(*stored)); !s) return s;
  if (Status s = insert->bind(3, std::string_view(*capabilities_)); !s) return s;
  return run_to_end(*insert);
}

Status UserRef::set_capabilities(std::string_view capabilities) const {
  Result<PooledConnection> conn = repo_->db().connection();
  if (!conn) return conn.error();
  Result<Statement> update =
      (*conn)->prepare("UPDATE user SET cap = ?2, mtime = julianday('now') WHERE login = ?1");
  if (!update) return update.error();
  if (Status s = update->bind(1, std::string_view(login_)); !s) return s;
  if (Status s = update->bind(2, capabilities); !s) return s;
  return run_to_end(*update);
}

Result<UserRef> UsersBuilder::get(std::string_view login) const {
  // Nothing is looked up; the only failure is a database that cannot be reached.
  Result<PooledConnection> conn = repo_->db().connection();
  if (!conn) return conn.error();
  return UserRef(*repo_, login);
}

Result<std::vector<UserEntry>> UsersBuilder::list() const {
  Result<PooledConnection> conn = repo_->db().connection();
  if (!conn) return conn.error();
  Result<Statement> select = (*conn)->prepare("SELECT login, cap FROM user ORDER BY login");
  if (!select) return select.error();
  std::vector<UserEntry> users;
  for (;;) {
    Result<bool> row = select->step();
    if (!row) return row.error();
    if (!*row) break;
    if (select->column_type(0) != ColumnType::Text || select->column_type(1) != ColumnType::Text) continue;
    users.push_back({select->column_text(0), select->column_text(1)});
  }
  return users;
}

Result<bool> UsersBuilder::remove(std::string_view login) const {
  Result<PooledConnection> conn = repo_->db().connection();
  if (!conn) return conn.error();
  {
    Result<Statement> statement = (*conn)->prepare("DELETE FROM user WHERE login = ?1");
    if (!statement) return statement.error();
    if (Status s = statement->bind(1, login); !s) return s.error();
    if (Status s = run_to_end(*statement); !s) return s.error();
  }
  // The row count of the DELETE just run on this same connection.
  Result<Statement> changes = (*conn)->prepare("SELECT changes()");
  if (!changes) return changes.error();
  Result<bool> row = changes->step();
  if (!row) return row.error();
  return *row && changes->column_int64(0) > 0;
}

Result<std::optional<std::string>> Repository::get_user_capabilities_internal(std::string_view login) const {
  Result<PooledConnection> conn = db().connection();
  if (!conn) return conn.error();
  // Every failure other than reaching the database reads as "no capabilities".
  Result<Statement> select = (*conn)->prepare("SELECT cap FROM user WHERE login = ?1");
  if (!select || !select->bind(1, login)) return std::optional<std::string>();
  Result<bool> row = select->step();
  if (!row || !*row || select->column_type(0) != ColumnType::Text) return std::optional<std::string>();
  return std::optional<std::string>(select->column_text(0));
}

UsersBuilder Repository::users() const { return UsersBuilder(*this); }

}  // namespace zq
