// Values as the server database's typed columns take them. Its text and
// jsonb columns refuse what the daemon's SQLite file keeps as it came (a NUL,
// a byte that is not UTF-8, the JSON escape \u0000, text that is not JSON),
// its uuid columns refuse any other identifier, and its inet columns any
// other address: a writer puts its values through these first, so that a
// record is kept, or refused with an error that names the value at fault.
//
//   auto session = postgres::UuidText("session_id", record.session_id);
//   if (!session.ok()) return session.error();   // Is(ErrNotUUID()): the caller's input
//   params = {*session, postgres::StorableText(record.method), postgres::StorableJson(record.payload)};
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvel::postgres {

// What UuidText's errors wrap: an identifier that is not a UUID is the
// caller's input at fault, not the database.
const base::Error& ErrNotUUID();

// `value` in the form a uuid column reads (lower case, hyphens) when it is a
// UUID in any form the UUID parser takes; else the error
// `<field> "<value>" is not a UUID` (a value over 64 bytes is named by its
// length instead), which Is(ErrNotUUID()).
base::Result<std::string> UuidText(std::string_view field, std::string_view value);

// `s` as a text column holds it: each NUL byte and each byte that is not
// part of valid UTF-8 becomes U+FFFD, the rest is kept as it is.
std::string StorableText(std::string_view s);

// The JSON text a jsonb column holds for `text`, saying what `text` says:
//   - `text` itself when it is JSON that jsonb takes as it is;
//   - else a JSON string whose value is `text`: text that is not JSON, and
//     JSON that jsonb refuses (a string holding \u0000, a number beyond
//     numeric's digits) or that the system's JSON reader refuses (a number
//     beyond a double, nesting deeper than it takes) are kept as their
//     characters, every one readable again with `#>> '{}'`.
// Bytes are first made storable as by StorableText.
std::string StorableJson(std::string_view text);

// True when `s` is an address an inet column takes: an IPv4 or IPv6 literal,
// with an optional "/prefix". A host name ("localhost"), a zone ("fe80::1%eth0")
// or a port is not.
bool IsIPLiteral(std::string_view s);

}  // namespace orvel::postgres
