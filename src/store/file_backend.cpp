#include "store/backend.h"
#include "store/files.h"

namespace store {
namespace {

class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}

  // The whole file, from the pieces of next.
  std::expected<uint64_t, Error> persist(const Snapshot& next, const Snapshot&) override {
    if (auto r = makeDirs(dirName(path_)); !r) return std::unexpected(r.error());
    auto file = AtomicFile::create(path_);
    if (!file) return std::unexpected(file.error());
    const FileImage image = next.fileImage();
    if (auto r = file->append(image.pieces); !r) return std::unexpected(r.error());
    if (auto r = file->commit(); !r) return std::unexpected(r.error());
    uint64_t bytes = 0;
    for (std::string_view piece : image.pieces) bytes += piece.size();
    return bytes;
  }

 private:
  const std::string path_;
};

}  // namespace

std::unique_ptr<Backend> fileBackend(std::string path) {
  return std::make_unique<FileBackend>(std::move(path));
}

}  // namespace store
