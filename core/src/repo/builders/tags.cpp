// TagBuilder and TagsBuilder: a tag is a small control artifact, a "g" event and one assignment of the
// name's "sym-" tag to the tagged check-in.
#include "zelk_quarvel/repo/builders/tags.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "../database_refs.h"
#include "zelk_quarvel/artifact/blob.h"
#include "zelk_quarvel/artifact/manifest.h"
#include "zelk_quarvel/hash.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq {

namespace {

// The name goes into the T card unescaped, where a space or a line break would change the card.
Status check_tag_name(std::string_view name) {
  if (name.empty()) return ZelkQuarvelError::invalid_artifact("tag name must not be empty");
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return ZelkQuarvelError::invalid_artifact(
          "tag name must not contain white space or control characters");
    }
  }
  return {};
}

// "%Y-%m-%dT%H:%M:%S" in UTC, whole seconds.
std::string utc_date_seconds(std::chrono::system_clock::time_point moment) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(moment));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[80];  // room for any int fields, so the compiler sees that nothing is cut
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// The control artifact: D, T, U cards and the Z card over them. The author is escaped as in check-in
// manifests, so that any name keeps the artifact at four cards.
std::string tag_artifact(std::string_view date, std::string_view name, std::string_view checkin_hash,
                         std::string_view author) {
  std::string text;
  text.append("D ").append(date).append("\n");
  text.append("T +sym-").append(name).append(" ").append(checkin_hash).append("\n");
  text.append("U ").append(encode_manifest_string(author)).append("\n");
  const std::string checksum = md5_hex(text);
  text.append("Z ").append(checksum).append("\n");
  return text;
}

}  // namespace

TagBuilder& TagBuilder::at_branch(std::string_view branch) & {
  source_ = TagSource{TagSource::Kind::Branch, std::string(branch)};
  return *this;
}
TagBuilder&& TagBuilder::at_branch(std::string_view branch) && { return std::move(at_branch(branch)); }
TagBuilder& TagBuilder::at_commit(std::string_view hash) & {
  source_ = TagSource{TagSource::Kind::Commit, std::string(hash)};
  return *this;
}
TagBuilder&& TagBuilder::at_commit(std::string_view hash) && { return std::move(at_commit(hash)); }
TagBuilder& TagBuilder::author(std::string_view name) & {
  author_ = std::string(name);
  return *this;
}
TagBuilder&& TagBuilder::author(std::string_view name) && { return std::move(author(name)); }

Result<std::string> TagBuilder::execute() const {
  if (!author_) return ZelkQuarvelError::invalid_artifact("tag author is required");
  if (!source_)
    return ZelkQuarvelError::invalid_artifact("tag source is required (use at_branch or at_commit)");
  if (Status valid = check_tag_name(name_); !valid) return valid.error();

  const Database& db = repo_->db();
  // The lookups on one connection in one read transaction; the session ends before the writes, which
  // must not run inside it.
  std::optional<ReadSession> session;
  session.emplace();
  db.begin_read_session(*session);
  std::string target = source_->name;
  if (source_->kind == TagSource::Kind::Branch) {
    Result<CheckIn> tip = repo_->branch_tip_internal(source_->name);
    if (!tip) return tip.error();
    target = std::move(tip->hash);
  }
  Result<std::int64_t> target_rid = db.get_rid_by_hash(target);
  if (!target_rid) return target_rid.error();
  Result<std::string> target_hash = db.get_hash_by_rid(*target_rid);
  if (!target_hash) return target_hash.error();
  session.reset();

  const auto now = std::chrono::system_clock::now();
  const double julian_day = julian_day_of(now);
  const std::string text = tag_artifact(utc_date_seconds(now), name_, *target_hash, *author_);
  const std::string hash = sha3_256_hex(text);
  Result<std::string> encoded = compress(text);
  if (!encoded) return encoded.error();

  // Several writes, held together: no check-in opens its transaction between them, and statements of
  // other threads on this handle wait until they are all done.
  WriteLock write_lock = db.lock_writes();
  Result<std::int64_t> artifact_rid = db.insert_blob(*encoded, hash, static_cast<std::int64_t>(text.size()));
  if (!artifact_rid) return artifact_rid.error();
  if (Status s = db.insert_event("g", *artifact_rid, julian_day, *author_, "Add tag " + name_); !s)
    return s.error();
  Result<std::int64_t> tagid = db.get_or_create_tag("sym-" + name_);
  if (!tagid) return tagid.error();
  if (Status s = db.insert_tagxref(*tagid, 1, *target_rid, std::nullopt, julian_day); !s) return s.error();
  return hash;
}

Result<TagRef> TagsBuilder::get(std::string_view name) const {
  Result<std::string> checkin = repo_->get_tag_checkin_internal(name);
  if (!checkin) return checkin.error();
  return TagRef(*repo_, name);
}

Result<std::vector<std::string>> TagsBuilder::list() const { return list_tag_names(repo_->db()); }

TagsBuilder Repository::tags() const { return TagsBuilder(*this); }

}  // namespace zq
