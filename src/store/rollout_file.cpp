/*
 * Keeps rollouts in a JSON file next to the manifest, reads them back into a snapshot and tells
 * whether two snapshots hold the same manifest. openRollouts looks slots up in the snapshot it
 * fills, so that must hold the manifest first.
 */
#include "store/rollout_file.h"

#include "store/branch_text.h"
#include "store/files.h"
#include "store/rollout.h"

namespace store {

std::string rolloutsPath(const std::string& manifestPath) {
  return manifestPath + ".rollouts.json";
}

bool sameManifest(const Snapshot& next, const Snapshot& previous) {
  if (next.Vendor != previous.Vendor || !(next.UpdatedAt == previous.UpdatedAt) ||
      next.DefaultProduct != previous.DefaultProduct ||
      next.products.size() != previous.products.size())
    return false;
  auto a = next.products.begin();
  // Nodes are compared by pointer, so equal contents in separate nodes count as different. The
  // size check above keeps a from running past its end.
  for (auto b = previous.products.begin(); b != previous.products.end(); ++a, ++b)
    if (a->first != b->first || a->second != b->second) return false;
  return true;
}

Result openRollouts(const std::string& path, Snapshot& s) {
  auto text = readFile(path);
  if (!text && text.error().kind == Error::Kind::NotFound) return {};
  if (!text) return std::unexpected(std::move(text.error()));
  auto read = readRolloutsFile(*text);
  if (!read) return error::fail(Error::Kind::Invalid, path + ": " + read.error().message);
  for (auto it = read->begin(); it != read->end();) {
    const auto& k = it->first;
    const auto now = s.latest(k[0], k[1], k[2], k[3], k[4], k[5]);
    if (releaseMark(releaseJSON(now)) != it->second->rollout.Over)
      it = read->erase(it);
    else
      ++it;
  }
  // With nothing left s.rollouts is not assigned, so null goes on meaning none.
  if (!read->empty()) s.rollouts = std::make_shared<const RolloutMap>(std::move(*read));
  return {};
}

error::Result<uint64_t> writeRollouts(const std::string& path, const Snapshot& s) {
  static const RolloutMap kNone;
  // Null is written as an empty map, which replaces what an earlier write left.
  const std::string text = rolloutsFileText(s.rollouts ? *s.rollouts : kNone);
  if (auto r = writeFileAtomic(path, text); !r) return std::unexpected(std::move(r.error()));
  return text.size();
}

}  // namespace store
