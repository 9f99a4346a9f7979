// The history, branch, tag and merge branches: parameter checks, repository selection and the result
// objects around the core builders.
#include "rpc/methods_history.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state.h"
#include "zelk_quarvel/repo/builders/branches.h"
#include "zelk_quarvel/repo/builders/history.h"
#include "zelk_quarvel/repo/builders/merge.h"
#include "zelk_quarvel/repo/builders/tags.h"
#include "zelk_quarvel/repo/repository.h"

namespace zq::server {

namespace {

// Each method here runs the same path: required parameters are checked, the repository handle is
// fetched from the state, a core builder or reader does the work, and its answer is copied into a
// JSON object. The first failing step returns at once, so the order of the checks decides which
// error a caller sees. Errors of the store all leave through one helper as internal errors.
// Creating a branch or tag ends in the same read-back helper that the matching get method uses, so
// both replies keep one shape. The merge has a preview path and a writing path that share one
// prepared builder.
constexpr std::uint64_t default_commit_limit = 50;

// Puts every error of the store under the internal error code, an unknown name as much as a failed
// read, so only the message text tells a caller which it was.
JsonRpcError store_failure(const ZelkQuarvelError& error) {
  return JsonRpcError::internal_error(error.display());
}

// The limit when it is a JSON integer of at least zero; anything else (a negative or fractional
// number, a string such as "10") is no limit at all.
std::optional<std::uint64_t> non_negative_integer_member(const Json& params, std::string_view key) {
  // Parameters that are not an object, such as a JSON array, have no named members and give no
  // limit.
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // Unsigned is tried first so that values above the signed 64-bit maximum, such as
  // 9223372036854775808, are taken whole; reading them as signed would turn them negative.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A number can also be stored in signed form, for instance when built from an int. -1 fails the
  // second test and 10.0 is a floating-point value, so both fall through to no limit.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// Shared by the commit list and the single check-in, so a key added or renamed here changes both
// replies.
Json checkin_summary(const CheckIn& checkin) {
  return Json{{"author", checkin.author},
              {"hash", checkin.hash},
              {"message", checkin.message},
              {"timestamp", checkin.timestamp}};
}

// What get_branch and create_branch answer: the branch's tip.
RpcResult<Json> branch_result(const Repository& repo, const std::string& name) {
  // Only the success of this lookup matters, as its value is not used. It makes an unknown branch
  // fail with the lookup's own error before the tip is read.
  Result<BranchRef> branch = repo.branches().get(name);
  if (!branch) return store_failure(branch.error());
  Result<CheckIn> tip = repo.branch_tip_internal(name);
  if (!tip) return store_failure(tip.error());
  // Author and date are those of the tip check-in, so "created" moves on whenever a new check-in
  // becomes the tip.
  return Json{{"author", tip->author}, {"created", tip->timestamp}, {"name", name}, {"tip", tip->hash}};
}

// What get_tag and create_tag answer: the check-in the tag names.
RpcResult<Json> tag_result(const Repository& repo, const std::string& name) {
  // Three lookups follow one another: the tag by name, the hash it points at, then the check-in
  // with that hash. The reply is built from the last one, so the author passed to create_tag is
  // not what appears under "author" unless both are the same.
  Result<TagRef> tag = repo.tags().get(name);
  if (!tag) return store_failure(tag.error());
  Result<std::string> hash = repo.get_tag_checkin_internal(name);
  if (!hash) return store_failure(hash.error());
  Result<CheckIn> checkin = repo.get_checkin_internal(*hash);
  if (!checkin) return store_failure(checkin.error());
  return Json{{"author", checkin->author},
              {"commit", checkin->hash},
              {"created", checkin->timestamp},
              {"name", name}};
}

// An absent value becomes JSON null, so the key is present in every reply; an empty string stays
// "" and is not turned into null.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json merge_report_json(const MergeReport& report) {
  // Starting from an explicit array makes a report without files answer [] and not null.
  Json files = Json::array();
  for (const FileResolution& file : report.files) {
    files.push_back(Json{{"conflict", file.conflict()},
                         {"path", file.path},
                         {"status", std::string(merge_status_text(file.status))}});
  }
  return Json{{"base", optional_text(report.base)}, {"commit", optional_text(report.commit)},
              {"files", std::move(files)},          {"has_conflicts", report.has_conflicts()},
              {"source_tip", report.source_tip},    {"target_tip", report.target_tip}};
}

}  // namespace

RpcResult<Json> get_commits(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> branch = required_string_param(params, "branch");
  if (!branch) return branch.error();
  // A limit of 0 counts as given and is passed on as 0. Only a missing or unusable one is
  // replaced: 7 stays 7, while -5 and "7" both become 50.
  const std::uint64_t limit = non_negative_integer_member(params, "limit").value_or(default_commit_limit);
  // This local shared pointer keeps the repository alive until the method returns, even if the
  // registry drops its entry meanwhile. The other methods hold theirs in the same way.
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  HistoryBuilder history = (*repo)->history();
  // The comparison is exact, so "Trunk" is looked up as an ordinary branch name.
  HistoryQuery query = *branch == "trunk" ? history.on_trunk() : history.on_branch(*branch);
  query.limit(limit);
  Result<std::vector<CheckIn>> checkins = query.list();
  if (!checkins) return store_failure(checkins.error());
  Json commits = Json::array();
  for (const CheckIn& checkin : *checkins) commits.push_back(checkin_summary(checkin));
  return Json{{"commits", std::move(commits)}};
}

RpcResult<Json> get_commit(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> hash = required_string_param(params, "hash");
  if (!hash) return hash.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  Result<CheckIn> checkin = (*repo)->get_checkin_internal(*hash);
  if (!checkin) return store_failure(checkin.error());
  Json result = checkin_summary(*checkin);
  // The two extra keys are added to the shared summary afterwards, which keeps them out of the
  // entries of get_commits. A check-in without parents gives an empty array.
  result["branch"] = optional_text(checkin->branch);
  result["parents"] = checkin->parents;
  return result;
}

RpcResult<Json> get_branches(ServerState& state, const Json& params, std::string_view) {
  // No parameter is required besides the repository selection, so that is the first step that can
  // fail.
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  Result<std::vector<std::string>> names = (*repo)->branches().list();
  if (!names) return store_failure(names.error());
  return Json{{"branches", *names}};
}

RpcResult<Json> get_branch(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> name = required_string_param(params, "name");
  if (!name) return name.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  return branch_result(**repo, *name);
}

RpcResult<Json> create_branch(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> name = required_string_param(params, "name");
  if (!name) return name.error();
  // A from_branch of another type, such as 5, is treated as absent, so the new branch starts from
  // trunk and no error is reported.
  const std::string from_branch = optional_string_param(params, "from_branch").value_or("trunk");
  RpcResult<std::string> author = required_string_param(params, "author");
  if (!author) return author.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  // The builder's string is checked for success only. The reply is read back from the store by
  // name, so it shows what was stored and not what was asked for.
  Result<std::string> created =
      (*repo)->branches().create(*name).from_branch(from_branch).author(*author).execute();
  if (!created) return store_failure(created.error());
  return branch_result(**repo, *name);
}

RpcResult<Json> delete_branch(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> name = required_string_param(params, "name");
  if (!name) return name.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  // Goes straight to the database layer without a builder and without a write check of its own;
  // the dispatcher must have refused read-only repositories before.
  if (Status closed = (*repo)->db().delete_branch(*name); !closed) return store_failure(closed.error());
  return Json{{"success", true}};
}

RpcResult<Json> get_tags(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  Result<std::vector<std::string>> names = (*repo)->tags().list();
  if (!names) return store_failure(names.error());
  return Json{{"tags", *names}};
}

RpcResult<Json> get_tag(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> name = required_string_param(params, "name");
  if (!name) return name.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  return tag_result(**repo, *name);
}

RpcResult<Json> create_tag(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> name = required_string_param(params, "name");
  if (!name) return name.error();
  RpcResult<std::string> author = required_string_param(params, "author");
  if (!author) return author.error();
  // Both are read as optional strings, so a wrong type drops out before the choice below: with
  // "at_branch":7 and "at_commit":"abc" the tag lands on the check-in abc.
  const std::optional<std::string> at_branch = optional_string_param(params, "at_branch");
  const std::optional<std::string> at_commit = optional_string_param(params, "at_commit");
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  TagBuilder builder = (*repo)->tags().create(*name);
  builder.author(*author);
  // Exactly one target is set on the builder. When both are strings, at_commit is ignored without
  // an error.
  if (at_branch) {
    builder.at_branch(*at_branch);
  } else if (at_commit) {
    builder.at_commit(*at_commit);
  } else {
    builder.at_branch("trunk");
  }
  Result<std::string> tagged = builder.execute();
  if (!tagged) return store_failure(tagged.error());
  return tag_result(**repo, *name);
}

RpcResult<Json> delete_tag(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> name = required_string_param(params, "name");
  if (!name) return name.error();
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();
  if (Status removed = (*repo)->db().delete_tag(*name); !removed) return store_failure(removed.error());
  return Json{{"success", true}};
}

RpcResult<Json> merge_branches(ServerState& state, const Json& params, std::string_view) {
  RpcResult<std::string> from = required_string_param(params, "from");
  if (!from) return from.error();
  RpcResult<std::string> into = required_string_param(params, "into");
  if (!into) return into.error();
  // Writing needs an explicit JSON false. An absent member is an empty optional, which differs
  // from false and so means a preview, just as true does.
  const bool dry_run = json_bool_member(params, "dry_run") != std::optional<bool>(false);
  // Stays in force when "policy" is absent or not a string; only a string that does not parse is
  // refused.
  MergePolicy policy = MergePolicy::Fail;
  if (const std::string* text = json_string_member(params, "policy")) {
    std::optional<MergePolicy> parsed = parse_merge_policy(*text);
    if (!parsed) {
      return JsonRpcError::invalid_params("unknown policy '" + *text +
                                          "': expected fail|ours|theirs|markers");
    }
    policy = *parsed;
  }
  RpcResult<std::shared_ptr<Repository>> repo = get_repo_from_params(state, params);
  if (!repo) return repo.error();

  // Both paths use this one builder, so a preview runs with the same branches, policy and message
  // as the write it stands for.
  MergeBuilder builder = (*repo)->merge();
  builder.from(*from).into(*into).policy(policy);
  if (const std::string* message = json_string_member(params, "message")) builder.message(*message);

  // A preview writes nothing, so a read-only repository can be previewed.
  if (dry_run) {
    Result<MergeReport> report = builder.preview();
    if (!report) return store_failure(report.error());
    return merge_report_json(*report);
  }
  if (RpcResult<void> writable = require_read_write(state, params); !writable) return writable.error();
  // Read only on the writing path, so a preview needs no author.
  const std::string* author = json_string_member(params, "author");
  if (author == nullptr) return JsonRpcError::invalid_params("'author' is required when dry_run=false");
  builder.author(*author);
  Result<MergeReport> report = builder.execute();
  if (!report) return store_failure(report.error());
  // The reply has the same form as a preview's, so callers should look at "has_conflicts" and
  // "commit" to learn the outcome.
  return merge_report_json(*report);
}

}  // namespace zq::server
