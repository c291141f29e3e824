#include <charconv>

#include "store/backend.h"
#include "store/files.h"

namespace store {
namespace {

class FileBackend final : public Backend {
 public:
  FileBackend(std::string path, bool countRevisions)
      : path_(std::move(path)), countRevisions_(countRevisions) {}

  // The whole file, from the pieces of next; the counter first.
  std::expected<uint64_t, Error> persist(const Snapshot& next, const Snapshot&) override {
    if (auto r = makeDirs(dirName(path_)); !r) return std::unexpected(r.error());
    if (countRevisions_) {
      if (auto r = writeFileAtomic(counterPath(), std::to_string(revision_ + 1) + "\n"); !r)
        return std::unexpected(r.error());
      ++revision_;
    }
    auto file = AtomicFile::create(path_);
    if (!file) return std::unexpected(file.error());
    const FileImage image = next.fileImage();
    if (auto r = file->append(image.pieces); !r) return std::unexpected(r.error());
    if (auto r = file->commit(); !r) return std::unexpected(r.error());
    uint64_t bytes = 0;
    for (std::string_view piece : image.pieces) bytes += piece.size();
    return bytes;
  }

  int64_t lastRevision() const override { return revision_; }

  error::Result<int64_t> loadRevision() override {
    if (!countRevisions_) return 0;
    auto text = readFile(counterPath());
    if (!text && text.error().kind == Error::Kind::NotFound) return revision_ = 0;
    if (!text) return std::unexpected(text.error());
    int64_t n = -1;
    const char* end = text->data() + text->size();
    if (!text->empty() && text->back() == '\n') --end;
    auto [at, ec] = std::from_chars(text->data(), end, n);
    if (ec != std::errc() || at != end || n < 0)
      return error::fail(Error::Kind::Invalid, counterPath() + ": not a revision number");
    return revision_ = n;
  }

 private:
  std::string counterPath() const { return path_ + ".revision"; }

  const std::string path_;
  const bool countRevisions_;
  int64_t revision_ = 0;  // of the last write, or the loaded one
};

}  // namespace

std::unique_ptr<Backend> fileBackend(std::string path, bool countRevisions) {
  return std::make_unique<FileBackend>(std::move(path), countRevisions);
}

}  // namespace store
