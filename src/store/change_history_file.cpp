#include "store/change_history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "json/reader.h"
#include "store/files.h"
#include "store/rollout.h"

namespace store {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + error::systemText(err), Error::Kind::System};
}

bool later(const json::Instant& a, const json::Instant& b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanos > b.nanos);
}

bool rolloutOnly(std::string_view a) {
  return a == "stage" || a == "rollout" || a == "halt" || a == "resume" || a == "cancel";
}

// Whether e, a change of its slot's rollout alone, is one the rollouts file lacks: each
// rollout a batch changes bears the batch's time, and a cancel leaves none.
bool rolloutLacking(const HistoryEntry& e, const Snapshot& state) {
  const RolloutNode* r = state.rollout({e.product, e.branch, e.channel, e.arch, e.bit, e.os});
  const bool stamped = r != nullptr && !later(e.at, r->rollout.UpdatedAt);
  return e.action != "cancel" ? !stamped : r != nullptr && !stamped;
}

// The newest time a rollout of state bears: every batch up to it reached the rollouts file.
std::optional<json::Instant> rolloutsWritten(const Snapshot& state) {
  std::optional<json::Instant> newest;
  if (state.rollouts)
    for (const auto& [slot, node] : *state.rollouts)
      if (!newest || later(node->rollout.UpdatedAt, *newest)) newest = node->rollout.UpdatedAt;
  return newest;
}

void appendLine(std::string& out, const HistoryEntry& e) {
  json::Writer w(out, false);
  write(w, e);
  out += '\n';
}

}  // namespace

HistoryFile::~HistoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

error::Result<std::shared_ptr<const History>> HistoryFile::open(
    std::optional<json::Instant> manifestAt, const Snapshot* rollouts) {
  auto history = std::make_shared<History>();
  history->keep = keep_;
  auto text = readFile(path_);
  if (!text && text.error().kind != Error::Kind::NotFound)
    return std::unexpected(std::move(text.error()));
  bool rewriteNow = false;
  std::vector<std::shared_ptr<HistoryEntry>> entries;
  if (text) {
    std::string_view rest = *text;
    for (size_t line = 1; !rest.empty(); ++line) {
      const size_t end = rest.find('\n');
      if (end == std::string_view::npos) {  // cut short by a crash: never flushed whole
        rewriteNow = true;
        break;
      }
      const std::string_view row = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      auto e = std::make_shared<HistoryEntry>();
      auto doc = json::parse(row);
      json::Decoder d(false);
      if (!doc || !read(d, doc->root(), *e, "") || e->seq <= history->lastSeq) {
        const std::string why = !doc          ? doc.error().message
                                : !d.result() ? d.result().error().message
                                              : "seq out of order";
        return error::fail(Error::Kind::Invalid,
                           path_ + ": line " + std::to_string(line) + ": " + why);
      }
      // A change of a rollout alone is judged by the rollouts file below.
      if (e->applied && (!manifestAt || (!rolloutOnly(e->action) && later(e->at, *manifestAt)))) {
        e->applied = false;
        rewriteNow = true;
      }
      history->lastSeq = e->seq;
      entries.push_back(std::move(e));
    }
  }
  // Rollout changes alone leave the manifest as it is: each slot's newest of them later than
  // the rollouts file shows, back to one the file holds or an applied change of the slot's
  // release (which wrote the manifest first, then the rollouts file), is judged by the file.
  if (rollouts != nullptr && manifestAt) {
    const std::optional<json::Instant> written = rolloutsWritten(*rollouts);
    std::set<std::string> settled;
    for (auto e = entries.rbegin(); e != entries.rend() && (!written || later((*e)->at, *written));
         ++e) {
      if (!(*e)->applied || !(*e)->hasSlot()) continue;
      std::string key = subjectKey(**e);
      if (settled.contains(key)) continue;
      if (rolloutOnly((*e)->action) && rolloutLacking(**e, *rollouts)) {
        (*e)->applied = false;
        rewriteNow = true;
      } else {
        settled.insert(std::move(key));
      }
    }
  }
  lines_ = entries.size();
  history->append({entries.begin(), entries.end()});
  history->added.clear();
  history->rollbacks = 0;
  stored_ = history->lastSeq;
  if (rewriteNow || lines_ > 2 * history->entries)
    if (auto r = rewrite(*history); !r) return std::unexpected(std::move(r.error()));
  return history;
}

Result HistoryFile::rewrite(const History& h) {
  std::string text;
  const std::vector<EntryPtr> all = h.since(0);
  for (const EntryPtr& e : all) appendLine(text, *e);
  if (auto r = writeFileAtomic(path_, text); !r) return r;
  if (fd_ >= 0) ::close(fd_);  // it names the file replaced
  fd_ = -1;
  lines_ = all.size();
  stored_ = h.lastSeq;
  damaged_ = false;
  return {};
}

Result HistoryFile::store(const History& h) {
  if (h.lastSeq <= stored_ && !damaged_) return {};
  const std::vector<EntryPtr> fresh =
      !h.added.empty() && h.added.front()->seq == stored_ + 1 ? h.added : h.since(stored_);
  if (damaged_ || lines_ + fresh.size() > 2 * h.entries) return rewrite(h);
  std::string text;
  for (const EntryPtr& e : fresh) appendLine(text, *e);
  bool created = false;
  if (fd_ < 0) {
    struct stat st{};
    created = ::stat(path_.c_str(), &st) != 0;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::unexpected(sysError("open", path_, errno));
  }
  struct stat st{};
  const off_t size = ::fstat(fd_, &st) == 0 ? st.st_size : -1;
  auto failed = [&](std::string_view op, int err) -> Result {
    // Take back what part of a line was written, or rewrite the file next time.
    if (size < 0 || ::ftruncate(fd_, size) != 0) damaged_ = true;
    return std::unexpected(sysError(op, path_, err));
  };
  for (std::string_view left = text; !left.empty();) {
    const ssize_t n = ::write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write", errno);
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd_) != 0) return failed("sync", errno);
  lines_ += fresh.size();
  if (!fresh.empty()) stored_ = fresh.back()->seq;
  if (created) {
    const std::string dir = dirName(path_);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = dfd < 0 || ::fsync(dfd) != 0 ? errno : 0;
    if (dfd >= 0) ::close(dfd);
    if (err != 0) return std::unexpected(sysError("sync", dir, err));
  }
  return {};
}

}  // namespace store
