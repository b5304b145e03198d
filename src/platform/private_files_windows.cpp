// Windows side of the secret files. The files live in the user's profile,
// whose access list admits the user and administrators only, so ownership
// and write access are not inspected here; what is checked is that the path
// holds a regular file.
#include <fstream>
#include <system_error>

#include "platform/private_files.hpp"

namespace tarnwick::platform {
namespace fs = std::filesystem;

Result<> checkPrivateFolder(const fs::path&) { return {}; }

Result<std::optional<std::string>> readPrivateFile(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return fail(Error::fromCode(ec, "open " + path.string()));
  if (status.type() != fs::file_type::regular) {
    return fail(Error("read " + path.string() + ": not a regular file; remove it"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("open " + path.string() + ": cannot be read"));
  std::string content(limit, '\0');
  in.read(content.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return fail(Error("read " + path.string() + ": read failed"));
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

}  // namespace tarnwick::platform
