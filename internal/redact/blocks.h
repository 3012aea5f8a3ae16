// Key blocks: PEM private key blocks, hidden whole wherever they stand,
// read before the names, whose lines would otherwise be read as words.
#pragma once

#include <vector>

#include "internal/redact/edits.h"

namespace orvel::redact {

// The key blocks of `t`, each hidden whole; one that never ends, to the end
// of its argument. Its first line is known within kBlockReach bytes.
std::vector<Edit> FindBlocks(const Text& t);

}  // namespace orvel::redact
