#include "store/backend.h"
#include "store/files.h"

namespace store {
namespace {

class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}

  // The whole file, from the pieces of next.
  Result persist(const Snapshot& next, const Snapshot&) override {
    if (auto r = makeDirs(dirName(path_)); !r) return r;
    auto file = AtomicFile::create(path_);
    if (!file) return std::unexpected(file.error());
    const FileImage image = next.fileImage();
    if (auto r = file->append(image.pieces); !r) return r;
    return file->commit();
  }

 private:
  const std::string path_;
};

}  // namespace

std::unique_ptr<Backend> fileBackend(std::string path) {
  return std::make_unique<FileBackend>(std::move(path));
}

}  // namespace store
