// The reader of an MCP configuration file's JSON text: one pass through a
// small buffer that keeps only the members the file's shape names, so what
// a file costs does not follow its size.
//
//   auto doc = agent::ReadConfigShape(/*project=*/true, read, ctx);
//   // {"mcpServers":{...},"projects":{"/w":{"mcpServers":{...}}}}
//
// Kept: the top-level members named `mcpServers` in any spelling (and, for
// the project shape, `projects`, with each project's `mcpServers`), each
// server's `command`, `args`, `env` and `url`, under their names as
// written. Everything else is read, checked and dropped without holding its
// text, however long a string or deep a nesting. A kept member of the wrong
// JSON kind is kept as an empty value of its kind: a type error names the
// kind, never the text. A project with no server is not kept.
//
// Bounds: a server whose declaration (its name, the names and texts of its
// members, each counted with kKeptValueCost) exceeds kMaxServerBytes is kept
// as a discarded value under its name cut to kMaxShownNameBytes, so the
// caller can leave it out with a warning. So is a project with servers
// whose path exceeds kMaxServerBytes (no file system has such a path),
// under kLeftOutProjectMark and its path cut to kMaxShownNameBytes: a key no
// kept path has, so two such projects never stand for each other or for a
// kept one. A file keeping more than kMaxKeptBytes is refused. Nesting
// deeper than kMaxSkippedDepth is refused too ("json: exceeded max
// depth").
//
// The text is UTF-8; a byte-order mark before it is skipped, and text in
// UTF-16 is refused as such. Each byte of a kept string that is not UTF-8
// reads as U+FFFD, as does an escaped surrogate that is not one of a pair.
// Errors: "invalid character 'x' in JSON input", "unexpected end of JSON
// input", "UTF-16 text (JSON files are read as UTF-8)", "declares more than
// 4 MiB of servers", "json: exceeded max depth"; an error of `read` as it
// is, and ctx.Err() once ctx ends (checked before each piece is read).
#pragma once

#include <cstddef>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace orvel::agent {

inline constexpr size_t kMaxServerBytes = size_t{64} << 10;
inline constexpr size_t kMaxKeptBytes = size_t{4} << 20;
// What a kept value costs beside its text (the node that holds it).
inline constexpr size_t kKeptValueCost = 64;
inline constexpr size_t kMaxShownNameBytes = 64;
// Begins the key of a project left out for the length of its path: a byte
// that is not UTF-8, which a kept text never holds.
inline constexpr char kLeftOutProjectMark = '\xff';
// A bit of memory per level: 8 MiB at the deepest.
inline constexpr size_t kMaxSkippedDepth = size_t{64} << 20;

base::Result<base::Json> ReadConfigShape(bool project, const base::JsonReader& read, const base::Context& ctx);

}  // namespace orvel::agent
