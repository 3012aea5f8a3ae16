// Runs a libFuzzer-style target over saved inputs, without libFuzzer: the
// test build links every fuzz target with this driver so that its seeds and
// every crash input kept beside them are replayed by CTest.
//
//   json_fuzz --seeds json/seeds --crashes json/crashes
//   json_fuzz some/crash-input ...          (files, or folders of files)
//
// The seeds folder must hold at least one input; a crashes folder that does
// not exist holds none. Each input's path is printed before it runs, so that
// the one that stops the target is named.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "replay: %s\n", file.c_str());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return true;
}

// The files under `path` (itself, when it is a file), sorted.
bool Collect(const fs::path& path, std::vector<fs::path>& out) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    out.push_back(path);
    return true;
  }
  const size_t before = out.size();
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  size_t seeds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if ((arg == "--seeds" || arg == "--crashes") && i + 1 < argc) {
      const fs::path folder(argv[++i]);
      std::error_code ec;
      if (arg == "--crashes" && !fs::exists(folder, ec)) continue;
      const size_t before = files.size();
      if (!Collect(folder, files)) return 1;
      if (arg == "--seeds") seeds += files.size() - before;
      if (arg == "--seeds" && files.size() == before) {
        std::fprintf(stderr, "no seeds in %s\n", folder.c_str());
        return 1;
      }
      continue;
    }
    if (!Collect(fs::path(arg), files)) return 1;
  }
  if (files.empty()) {
    std::fprintf(stderr, "no inputs given\n");  // a target without a corpus is a mistake
    return 1;
  }
  LLVMFuzzerTestOneInput(nullptr, 0);
  for (const auto& file : files) {
    if (!Replay(file)) return 1;
  }
  std::printf("%zu inputs replayed (%zu seeds)\n", files.size() + 1, seeds);
  return 0;
}
