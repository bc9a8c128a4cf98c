#include "api/app_state.h"

#include "platform/directory_picker.h"
#include "platform/launcher.h"
#include "records/utf8.h"

namespace fenndb::api {

std::shared_ptr<Desktop> Desktop::platform() {
  auto d = std::make_shared<Desktop>();
  d->open_path = [](const std::string& path) { return fenndb::open_path(path); };
  d->pick_directory = [] { return pick_directory_dialog(); };
  return d;
}

AppState clone_app_state(const AppState& state) { return state; }

std::filesystem::path parent_folder(const std::filesystem::path& file) {
  // A root or an empty path has no parent.
  if (file.empty() || file == file.root_path()) return ".";
  return file.parent_path();
}

std::string path_text(const std::filesystem::path& path) { return records::to_utf8_lossy(path.native()); }

}  // namespace fenndb::api
