#include "internal/console/fs.h"

#include <cstddef>
#include <vector>

// Defined by the assembler file that scripts/build.mjs writes.
extern "C" {
struct OrvelConsoleFile {
  const char* name;
  size_t name_size;
  const char* data;
  size_t data_size;
};
extern const OrvelConsoleFile orvel_console_files[];
extern const size_t orvel_console_file_count;
}

namespace orvel::console {

std::span<const httpserver::EmbeddedFile> StaticFiles() {
  // Built once from the constant table, never changed afterwards.
  static const std::vector<httpserver::EmbeddedFile> files = [] {
    std::vector<httpserver::EmbeddedFile> out;
    out.reserve(orvel_console_file_count);
    for (size_t i = 0; i < orvel_console_file_count; ++i) {
      const OrvelConsoleFile& f = orvel_console_files[i];
      out.push_back({{f.name, f.name_size}, {f.data, f.data_size}});
    }
    return out;
  }();
  return files;
}

base::Result<httpserver::EmbeddedDir> FS() {
  httpserver::EmbeddedDir tree(StaticFiles());
  if (tree.Find("index.html") == nullptr) return base::Error::New("console: open static: index.html missing");
  return tree;
}

}  // namespace orvel::console
