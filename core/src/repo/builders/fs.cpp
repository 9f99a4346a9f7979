// FsBuilder, FindBuilder and FsOpsBuilder: whole-tree edits in memory ending in one check-in, file
// search by glob, and single-file metadata.
#include "zelk_quarvel/repo/builders/fs.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "zelk_quarvel/artifact/content.h"
#include "zelk_quarvel/glob.h"
#include "zelk_quarvel/repo/repository.h"
#include "zelk_quarvel/utf8.h"

namespace zq {

namespace {

constexpr std::string_view glob_prefix = "glob:";
constexpr std::string_view link_prefix = "link ";

std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The working tree of one edit: full path to content. Contents are shared, so copies and moves of
// large files copy no bytes. A file read from the store keeps the hash and record it is stored
// under, so the check-in neither hashes nor looks it up again.
struct TreeFile {
  std::shared_ptr<const std::string> content;
  std::string hash;  // empty for content written by this edit
  int64_t rid = 0;
};
using Tree = std::map<std::string, TreeFile, std::less<>>;

// Reads every file of check-in `hash` into a tree. A name listed twice keeps its first content, as a
// read by path would return it.
Result<Tree> load_tree(const Repository& repo, std::string_view hash) {
  // One connection and one read transaction for every read below; it ends when the tree is loaded,
  // before the caller writes its check-in.
  ReadSession session;
  repo.db().begin_read_session(session);
  Result<std::vector<FileEntry>> entries = repo.file_entries_internal(hash);
  if (!entries) return entries.error();

  Tree tree;
  for (FileEntry& entry : *entries) {
    if (tree.contains(entry.name)) continue;
    Result<StoredFile> stored = repo.file_content(*entry.hash);
    if (!stored) return stored.error();
    tree.emplace(std::move(entry.name), TreeFile{std::move(stored->content), std::move(*entry.hash), stored->rid});
  }
  return tree;
}

// The keys selected by directory `dir` (already stripped of trailing "/"): every key for the root,
// otherwise `dir` itself and every key below "dir/".
std::vector<std::string> select_dir(const Tree& tree, std::string_view dir) {
  std::vector<std::string> keys;
  if (dir.empty()) {
    for (const auto& [key, content] : tree) keys.push_back(key);
    return keys;
  }
  if (tree.contains(dir)) keys.emplace_back(dir);
  const std::string below = std::string(dir) + "/";
  for (auto it = tree.lower_bound(below); it != tree.end() && starts_with(it->first, below); ++it) {
    keys.push_back(it->first);
  }
  return keys;
}

// Where a key selected by directory `from` lands under directory `to` (both stripped), or none when it
// stays where it is. The root as source puts every key below `to`; the root as destination lifts the
// keys below `from` to the root, and a file named exactly `from` has no name there and stays.
std::optional<std::string> relocate(std::string_view key, std::string_view from, std::string_view to) {
  if (from.empty()) {
    if (to.empty()) return std::nullopt;
    return std::string(to) + "/" + std::string(key);
  }
  std::string_view rest = key.substr(from.size());
  if (to.empty()) {
    if (rest.empty()) return std::nullopt;
    return std::string(rest.substr(1));  // drop the "/" after `from`
  }
  return std::string(to) + std::string(rest);
}

// Moves or copies directory `from` to `to`. Every selected file is taken as it stood before the
// operation, so a directory moved or copied into itself neither loses files nor copies its copies.
void transfer_dir(Tree& tree, std::string_view from_path, std::string_view to_path, bool keep_source) {
  const std::string_view from = strip_trailing_slashes(from_path);
  const std::string_view to = strip_trailing_slashes(to_path);
  std::vector<std::pair<std::string, TreeFile>> landed;
  for (const std::string& key : select_dir(tree, from)) {
    std::optional<std::string> new_key = relocate(key, from, to);
    if (!new_key) continue;
    landed.emplace_back(std::move(*new_key), tree.at(key));
    if (!keep_source) tree.erase(key);
  }
  for (auto& [key, content] : landed) tree.insert_or_assign(std::move(key), std::move(content));
}

void transfer_file(Tree& tree, const std::string& from, const std::string& to, bool keep_source) {
  auto source = tree.find(from);
  if (source == tree.end()) return;
  TreeFile content = source->second;
  if (!keep_source) tree.erase(source);
  tree.insert_or_assign(to, std::move(content));
}

void remove(Tree& tree, const FsOperation& op) {
  if (starts_with(op.path, glob_prefix)) {
    Result<GlobPattern> pattern = GlobPattern::compile(std::string_view(op.path).substr(glob_prefix.size()));
    if (!pattern) return;
    std::erase_if(tree, [&](const auto& entry) { return pattern->matches(entry.first); });
    return;
  }
  if (op.recursive || (!op.path.empty() && op.path.back() == '/')) {
    for (const std::string& key : select_dir(tree, strip_trailing_slashes(op.path))) tree.erase(key);
    return;
  }
  tree.erase(op.path);
}

void apply(Tree& tree, const FsOperation& op) {
  switch (op.kind) {
    case FsOperation::Kind::Write:
      tree.insert_or_assign(op.path, TreeFile{std::make_shared<const std::string>(op.content), {}, 0});
      return;
    case FsOperation::Kind::Delete: remove(tree, op); return;
    case FsOperation::Kind::Move:
    case FsOperation::Kind::Copy: {
      const bool keep_source = op.kind == FsOperation::Kind::Copy;
      if (!op.path.empty() && op.path.back() == '/') {
        transfer_dir(tree, op.path, op.to, keep_source);
      } else {
        transfer_file(tree, op.path, op.to, keep_source);
      }
      return;
    }
  }
}

// The text white space that surrounds a link target (Unicode White_Space).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `start` in valid UTF-8 `text`; its length goes to `length`.
char32_t decode_at(std::string_view text, size_t start, size_t* length) {
  const unsigned char b0 = static_cast<unsigned char>(text[start]);
  const size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[start + k]) & 0x3F);
  *length = n;
  return cp;
}

// `text` (valid UTF-8) without the white space at either end.
std::string_view trim_white_space(std::string_view text) {
  std::optional<size_t> begin;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = 0;
    if (!is_white_space(decode_at(text, i, &length))) {
      if (!begin) begin = i;
      end = i + length;
    }
    i += length;
  }
  if (!begin) return {};
  return text.substr(*begin, end - *begin);
}

FileType file_type_of(std::string_view content) {
  if (content.size() >= link_prefix.size() && starts_with(content, link_prefix) && is_valid_utf8(content)) {
    return FileType::symlink(std::string(trim_white_space(content.substr(link_prefix.size()))));
  }
  return FileType::regular();
}

size_t count_slashes(std::string_view path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

// The tree of the check-in a file-system edit wrote, with every file's hash and record as reading
// that check-in back would give them, so the next edit on top of it skips the reading. A check-in
// never changes under its hash, so the tree stays right whatever else writes the repository in
// between; an edit that starts from another check-in reads that one. Only trees whose contents stay
// within the bound are kept, so a handle never pins a large tree in memory.
struct Repository::EditTree {
  static constexpr size_t max_content_bytes = size_t{8} << 20;
  std::string checkin;
  Tree tree;
};

FsBuilder Repository::fs() const { return FsBuilder(*this); }
FindBuilder Repository::find() const { return FindBuilder(*this); }
FsOpsBuilder Repository::fs_ops() const { return FsOpsBuilder(*this); }

// FsBuilder

Status FsBuilder::on_branch(std::string_view name) & {
  // Taken before the tip is read and kept until execute() has written on top of it.
  const bool newly_locked = !edit_lock_.owns_lock();
  if (newly_locked) edit_lock_ = repo_->lock_edits();
  Result<CheckIn> tip = repo_->branch_tip_internal(name);
  if (!tip) {
    // A tip recorded by an earlier call stays, and so does the lock that guards it.
    if (newly_locked) edit_lock_ = {};
    return tip.error();
  }
  parent_ = std::move(tip->hash);
  branch_ = std::string(name);
  return {};
}
Result<FsBuilder> FsBuilder::on_branch(std::string_view name) && {
  if (Status found = on_branch(name); !found) return found.error();
  return std::move(*this);
}

FsBuilder& FsBuilder::message(std::string_view text) & {
  message_ = std::string(text);
  return *this;
}
FsBuilder&& FsBuilder::message(std::string_view text) && { return std::move(message(text)); }
FsBuilder& FsBuilder::author(std::string_view name) & {
  author_ = std::string(name);
  return *this;
}
FsBuilder&& FsBuilder::author(std::string_view name) && { return std::move(author(name)); }

FsBuilder& FsBuilder::queue(FsOperation operation) {
  operations_.push_back(std::move(operation));
  return *this;
}

FsBuilder& FsBuilder::write(std::string_view path, std::string_view content) & {
  return queue({FsOperation::Kind::Write, std::string(path), {}, std::string(content), false});
}
FsBuilder&& FsBuilder::write(std::string_view path, std::string_view content) && {
  return std::move(write(path, content));
}
FsBuilder& FsBuilder::delete_file(std::string_view path) & {
  return queue({FsOperation::Kind::Delete, std::string(path), {}, {}, false});
}
FsBuilder&& FsBuilder::delete_file(std::string_view path) && { return std::move(delete_file(path)); }
FsBuilder& FsBuilder::delete_dir(std::string_view path) & {
  return queue({FsOperation::Kind::Delete, std::string(strip_trailing_slashes(path)) + "/", {}, {}, true});
}
FsBuilder&& FsBuilder::delete_dir(std::string_view path) && { return std::move(delete_dir(path)); }
FsBuilder& FsBuilder::move_file(std::string_view from, std::string_view to) & {
  return queue({FsOperation::Kind::Move, std::string(from), std::string(to), {}, false});
}
FsBuilder&& FsBuilder::move_file(std::string_view from, std::string_view to) && {
  return std::move(move_file(from, to));
}
FsBuilder& FsBuilder::copy_file(std::string_view from, std::string_view to) & {
  return queue({FsOperation::Kind::Copy, std::string(from), std::string(to), {}, false});
}
FsBuilder&& FsBuilder::copy_file(std::string_view from, std::string_view to) && {
  return std::move(copy_file(from, to));
}

Result<std::string> FsBuilder::execute() {
  if (!message_) return ZelkQuarvelError::invalid_artifact("commit message required for fs operations");
  if (!author_) return ZelkQuarvelError::invalid_artifact("author required for fs operations");

  // Held from the trunk tip lookup (or since on_branch) until the check-in is written, and released
  // when this call returns, whatever the outcome.
  std::unique_lock<std::mutex> lock = std::move(edit_lock_);
  if (!lock.owns_lock()) lock = repo_->lock_edits();

  std::string base;
  if (parent_) {
    base = *parent_;
  } else {
    Result<CheckIn> tip = repo_->branch_tip_internal("trunk");
    if (!tip) return tip.error();
    base = std::move(tip->hash);
  }

  // The kept tree is taken whether or not it is the one wanted: it is kept again only once this
  // edit's check-in is committed.
  std::shared_ptr<Repository::EditTree> kept = std::exchange(repo_->last_edit_tree(), nullptr);
  Tree tree;
  if (kept && kept->checkin == base) {
    tree = std::move(kept->tree);
  } else {
    Result<Tree> loaded = load_tree(*repo_, base);
    if (!loaded) return loaded.error();
    tree = std::move(*loaded);
  }
  kept.reset();
  for (const FsOperation& op : operations_) apply(tree, op);

  std::vector<CommitFile> files;
  std::vector<TreeFile*> slots;
  files.reserve(tree.size());
  slots.reserve(tree.size());
  size_t content_bytes = 0;
  for (auto& [path, file] : tree) {
    files.push_back({path, *file.content, file.hash, file.rid});
    slots.push_back(&file);
    content_bytes += file.content->size();
  }
  std::optional<std::string_view> branch;
  if (branch_) branch = *branch_;
  WrittenCheckIn written;
  Result<std::string> hash = repo_->commit_files_internal(files, *message_, *author_, base, branch, &written);
  if (!hash) return hash;

  // A check-in whose manifest would not read back (a name that is not UTF-8) is read, and fails, as
  // before.
  if (written.reads_back && content_bytes <= Repository::EditTree::max_content_bytes) {
    for (WrittenFile& file : written.files) {
      slots[file.index]->hash = std::move(file.hash);
      slots[file.index]->rid = file.rid;
    }
    repo_->last_edit_tree() = std::make_shared<Repository::EditTree>(Repository::EditTree{*hash, std::move(tree)});
  }
  return hash;
}

// FindBuilder

FindBuilder& FindBuilder::pattern(std::string_view glob) & {
  patterns_.emplace_back(glob);
  return *this;
}
FindBuilder&& FindBuilder::pattern(std::string_view glob) && { return std::move(pattern(glob)); }
FindBuilder& FindBuilder::in_dir(std::string_view path) & {
  directory_ = std::string(strip_trailing_slashes(path));
  return *this;
}
FindBuilder&& FindBuilder::in_dir(std::string_view path) && { return std::move(in_dir(path)); }
FindBuilder& FindBuilder::max_depth(uint64_t depth) & {
  max_depth_ = depth;
  return *this;
}
FindBuilder&& FindBuilder::max_depth(uint64_t depth) && { return std::move(max_depth(depth)); }

Status FindBuilder::on_branch(std::string_view name) & {
  Result<CheckIn> tip = repo_->branch_tip_internal(name);
  if (!tip) return tip.error();
  base_ = std::move(tip->hash);
  return {};
}
Result<FindBuilder> FindBuilder::on_branch(std::string_view name) && {
  if (Status found = on_branch(name); !found) return found.error();
  return std::move(*this);
}

Result<FindResult> FindBuilder::execute() const {
  std::string base;
  if (base_) {
    base = *base_;
  } else {
    Result<CheckIn> tip = repo_->branch_tip_internal("trunk");
    if (!tip) return tip.error();
    base = std::move(tip->hash);
  }
  Result<std::vector<FileInfo>> files = repo_->list_files_internal(base);
  if (!files) return files.error();

  std::vector<GlobPattern> compiled;
  for (const std::string& text : patterns_) {
    Result<GlobPattern> glob = GlobPattern::compile(text);
    if (glob) compiled.push_back(std::move(*glob));
  }
  const std::string below = directory_ && !directory_->empty() ? *directory_ + "/" : std::string();
  const size_t dir_depth = directory_ ? count_slashes(*directory_) : 0;

  FindResult result;
  for (FileInfo& file : *files) {
    if (!below.empty() && !starts_with(file.name, below)) continue;
    // A kept file lies below the directory, so it has more slashes than the directory itself.
    if (max_depth_ && count_slashes(file.name) - dir_depth > *max_depth_) continue;
    if (!compiled.empty()) {
      bool any = false;
      for (const GlobPattern& glob : compiled) {
        if (glob.matches(file.name)) {
          any = true;
          break;
        }
      }
      if (!any) continue;
    }
    std::optional<uint64_t> size;
    if (file.size) size = static_cast<uint64_t>(*file.size);
    result.files.push_back({size, std::move(file.name), std::move(file.hash), FileType::regular()});
  }
  result.count = result.files.size();
  return result;
}

// FsOpsBuilder

Result<std::optional<FsEntry>> FsOpsBuilder::stat(std::string_view path) const {
  Result<CheckIn> tip = repo_->branch_tip_internal("trunk");
  if (!tip) return tip.error();
  Result<std::vector<FileInfo>> files = repo_->list_files_internal(tip->hash);
  if (!files) return files.error();
  for (FileInfo& file : *files) {
    if (file.name != path) continue;
    Result<StoredFile> stored = repo_->file_content(file.hash);
    if (!stored) return stored.error();
    const std::string& content = *stored->content;
    FsEntry entry{content.size(), std::move(file.name), std::move(file.hash), file_type_of(content)};
    return std::optional<FsEntry>(std::move(entry));
  }
  return std::optional<FsEntry>();
}

}  // namespace zq
