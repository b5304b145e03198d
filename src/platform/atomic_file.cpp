#include "platform/atomic_file.hpp"

#include "platform/files.hpp"

namespace tarnwick {
namespace {

// Removes the temporary file by name when the write ends, whichever way;
// after a successful rename the name is gone and the removal just fails.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() { (void)platform::removeFile(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace

Result<> writeFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                         std::string_view tempPattern) {
  std::filesystem::path dir = target.parent_path();
  if (auto made = platform::createPrivateDirectories(dir); !made) return made;

  auto created = platform::createTempFile(dir.empty() ? std::filesystem::path(".") : dir, tempPattern);
  if (!created) return fail(created.error());
  platform::TempFile temp = std::move(*created);
  RemoveOnExit cleanup(temp.Path);

  // On the failures below the file is closed first (its own outcome
  // ignored), then the error is returned.
  auto closeAndFail = [&](Error err) -> Result<> {
    (void)platform::closeFile(temp.File, temp.Path);
    return fail(std::move(err));
  };
  if (auto r = platform::restrictToOwner(temp.File, temp.Path); !r) return closeAndFail(r.error());
  if (auto r = platform::writeAll(temp.File, temp.Path, bytes); !r) return closeAndFail(r.error());
  if (auto r = platform::syncFile(temp.File, temp.Path); !r) return closeAndFail(r.error());
  if (auto r = platform::closeFile(temp.File, temp.Path); !r) return r;
  return platform::renameReplace(temp.Path, target);
}

}  // namespace tarnwick
