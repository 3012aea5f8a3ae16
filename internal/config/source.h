// Configuration files read into one neutral tree (base::Json): mappings,
// lists and scalars. YAML and dotenv scalars stay text, exactly as written;
// each value is converted to its field's type only when it is applied, the
// same way as an environment override, which is text too. A YAML null
// ("~", "null", nothing) is null.
#pragma once

#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace orvel::config {

// Reads the file at `path` in the format of its extension (lower-cased):
// "yaml"/"yml", "json", "toml", "env"/"dotenv"; any other is refused. The
// top level must be a mapping (an empty YAML or dotenv file is an empty one).
base::Result<base::Json> ReadConfigFile(std::string_view path);

base::Result<base::Json> ParseYAMLConfig(std::string_view text);
base::Result<base::Json> ParseJSONConfig(std::string_view text);
base::Result<base::Json> ParseTOMLConfig(std::string_view text);

// KEY=VALUE lines; the key is the dotted key ("control_plane.address"),
// matched without regard to case. Blank lines and lines starting with "#"
// are skipped, an "export " prefix is allowed. A value may be in double
// quotes (with the escapes \n \r \t \" \\) or single quotes (literal); an
// unquoted value ends at " #" and loses its surrounding blanks.
base::Result<base::Json> ParseDotenvConfig(std::string_view text);

}  // namespace orvel::config
