/*
 * Keeps a list of the highest revision met for each pair of server and slot, and moves it between
 * memory and a JSON file. load() builds the object and fixes the path that save() later writes to.
 * In between, highest() and remember() work on memory alone, so a remembered revision is lost
 * unless save() follows.
 */
#include "cli/seen.h"

#include <charconv>

#include "json/reader.h"
#include "json/writer.h"
#include "store/files.h"

namespace cli {

namespace {

// The whole text must be consumed, so 1.5 and 1e3 are refused, as are negative numbers, values
// beyond int64 and digits inside a JSON string.
error::Result<int64_t> revisionOf(json::Value v) {
  int64_t n = -1;
  const std::string_view t = v.text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (v.kind() != json::Kind::Number || ec != std::errc() || end != t.data() + t.size() || n < 0)
    return error::fail(error::Kind::Invalid, "a revision is not a whole number");
  return n;
}

}  // namespace

error::Result<SeenRevisions> SeenRevisions::load(const std::string& path) {
  SeenRevisions out;
  out.path_ = path;
  auto text = store::readFile(path);
  // A first run has no file yet: the result is empty but already holds its path, so save() can
  // create it.
  if (!text && text.error().kind == error::Kind::NotFound) return out;
  if (!text) return std::unexpected(text.error());
  const auto bad = [&](const std::string& why) {
    return error::fail(error::Kind::Invalid, path + ": " + why);
  };
  auto doc = json::parseWhole(*text);
  if (!doc) return bad(doc.error().message);
  for (auto m : doc->root().members()) {
    // Other members are skipped, and save() does not write them back.
    if (m.key != "seen") continue;
    for (json::Value e : m.value.elements()) {
      Entry entry;
      size_t strings = 0;
      bool hasRevision = false;
      for (auto f : e.members()) {
        if (f.key == "server" && f.value.kind() == json::Kind::String) {
          entry.server = f.value.text();
        } else if (f.key == "slot") {
          // The count is tested before each store, as a seventh string would land past the end of
          // the array.
          for (json::Value s : f.value.elements()) {
            if (s.kind() != json::Kind::String || strings == 6)
              return bad("a slot is not six strings");
            entry.slot[strings++] = s.text();
          }
        } else if (f.key == "revision") {
          auto n = revisionOf(f.value);
          if (!n) return bad(n.error().message);
          entry.revision = *n;
          hasRevision = true;
        }
      }
      if (entry.server.empty() || strings != 6 || !hasRevision)
        return bad("an entry lacks its server, its six slot strings or its revision");
      out.entries_.push_back(std::move(entry));
    }
  }
  return out;
}

int64_t SeenRevisions::highest(const std::string& server, const SlotStrings& slot) const {
  for (const Entry& e : entries_)
    if (e.server == server && e.slot == slot) return e.revision;
  return 0;
}

void SeenRevisions::remember(const std::string& server, const SlotStrings& slot, int64_t revision) {
  for (Entry& e : entries_)
    if (e.server == server && e.slot == slot) {
      // A lower revision leaves the entry alone: with 7 stored, 5 keeps 7 and 9 replaces it.
      e.revision = std::max(e.revision, revision);
      return;
    }
  entries_.push_back({server, slot, revision});
}

error::Result<> SeenRevisions::save() const {
  std::string text;
  json::Writer w(text, true);
  w.beginObject();
  w.key("seen");
  w.beginArray();
  for (const Entry& e : entries_) {
    w.beginObject();
    w.key("server");
    w.string(e.server);
    w.key("slot");
    w.beginArray();
    for (const std::string& s : e.slot) w.string(s);
    w.endArray();
    w.key("revision");
    w.int64(e.revision);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  text += '\n';
  return store::writeFileAtomic(path_, text);
}

}  // namespace cli
