// Serving bytes compiled into the program: a folder of embedded files and
// the answer for one of them (content type by extension, byte ranges).
//
// A package embeds a folder with orvel_embed_files (cmake/Orvel.cmake),
// which generates the function that lists its files:
//
//   orvel_embed_files(orvel_console NAMESPACE orvel::console FUNCTION StaticFiles DIR static)
//
//   auto dir = httpserver::EmbeddedDir(console::StaticFiles()).Sub("static");
//   if (const auto* f = dir->Find("index.html")) httpserver::ServeContent(req, res, f->name, f->data);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/response.h"

namespace orvel::httpserver {

// One file; `name` is relative to the embedding package's folder, with "/"
// between folders ("ui/index.html").
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

class EmbeddedDir {
 public:
  explicit EmbeddedDir(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {}

  // The files below `folder`, named relative to it; fails with
  // "open <folder>: file does not exist" when it holds none.
  base::Result<EmbeddedDir> Sub(std::string_view folder) const;
  // The file named `name` exactly; null when absent.
  const EmbeddedFile* Find(std::string_view name) const;
  const std::vector<EmbeddedFile>& files() const { return files_; }

 private:
  EmbeddedDir() = default;
  std::vector<EmbeddedFile> files_;
};

// The content type of a file name by its extension ("text/html;
// charset=utf-8" for ".html"); "application/octet-stream" when unknown.
std::string_view ContentTypeByName(std::string_view name);

// Answers `data` as the file `name`: 200 with "Content-Type" (unless the
// response already has one) and "Accept-Ranges" "bytes"; a single range
// ("Range: bytes=0-99") 206 with "Content-Range", a last position past the
// end ending at the end and a suffix longer than the file ("bytes=-99999")
// giving all of it; an unsatisfiable or malformed range 416. Several ranges,
// or a range of another unit ("items=0-1"), get the whole file.
void ServeContent(const Request& req, Response& res, std::string_view name, std::string_view data);

}  // namespace orvel::httpserver
