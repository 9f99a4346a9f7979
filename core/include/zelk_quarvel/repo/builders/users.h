// UsersBuilder, UserBuilder and UserRef: the user table of one repository. Users are stored with a
// one-way password form and a capability string that the system stores and returns but never checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk_quarvel/error.h"

namespace zq {

class Repository;

// One line of the user list.
struct UserEntry {
  std::string login;
  std::string capabilities;

  bool operator==(const UserEntry&) const = default;
};

// Creates a user, or replaces the whole row of an existing login (its other columns are emptied
// and it gets a new uid). Dropped without `execute`, it has no effect. Borrows the repository,
// which must outlive it. The password is kept only until the builder goes away and is never shown.
class UserBuilder {
 public:
  UserBuilder(const Repository& repo, std::string_view login) : repo_(&repo), login_(login) {}
  UserBuilder(const UserBuilder&) = default;
  UserBuilder(UserBuilder&&) noexcept = default;
  UserBuilder& operator=(const UserBuilder&) = default;
  UserBuilder& operator=(UserBuilder&&) noexcept = default;
  ~UserBuilder();

  // The empty password (the default) is stored as the empty text; any other as a salted hash.
  UserBuilder& password(std::string_view text) &;
  UserBuilder&& password(std::string_view text) &&;
  // Required; any text, the empty one included, is stored as given.
  UserBuilder& capabilities(std::string_view text) &;
  UserBuilder&& capabilities(std::string_view text) &&;

  // InvalidArtifact "user capabilities are required" before anything is written; Io when the
  // password cannot be hashed; Pool or Database when the row cannot be written.
  Status execute() const;

 private:
  const Repository* repo_;
  std::string login_;
  std::string password_;
  std::optional<std::string> capabilities_;
};

// A login of the repository, existing or not. Borrows the repository, which must outlive it.
class UserRef {
 public:
  UserRef(const Repository& repo, std::string_view login) : repo_(&repo), login_(login) {}

  const std::string& login() const { return login_; }

  // Replaces the capability string. A login without a row is not an error and creates nothing.
  // Pool or Database on failure.
  Status set_capabilities(std::string_view capabilities) const;

 private:
  const Repository* repo_;
  std::string login_;
};

// Entry point for user operations. Borrows the repository, which must outlive it.
class UsersBuilder {
 public:
  explicit UsersBuilder(const Repository& repo) : repo_(&repo) {}

  // A builder for `login` with the empty password and no capabilities.
  UserBuilder create(std::string_view login) const { return UserBuilder(*repo_, login); }
  // A handle on `login`, also when there is no such user; fails only with Pool, when no connection
  // can be had.
  Result<UserRef> get(std::string_view login) const;
  // Every user whose login and capability string are texts, in byte order of the login; rows with a
  // NULL (or non-text) value are left out. Pool or Database on failure.
  Result<std::vector<UserEntry>> list() const;
  // Deletes the user; true when a row was removed, false for an unknown login. Pool or Database on
  // failure.
  Result<bool> remove(std::string_view login) const;

 private:
  const Repository* repo_;
};

}  // namespace zq
