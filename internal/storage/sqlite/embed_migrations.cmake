# Writes OUT: a C++ source holding the text of every migration file in DIR,
# in name order, as raw string literals.
#   cmake -DDIR=<migrations folder> -DOUT=<generated .cpp> -P embed_migrations.cmake
file(GLOB files RELATIVE "${DIR}" "${DIR}/*.sql")
list(SORT files)
set(delim "orvel_sql")
set(entries "")
foreach(name IN LISTS files)
  file(READ "${DIR}/${name}" text)
  string(FIND "${text}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} contains the raw-string delimiter )${delim}\"")
  endif()
  string(APPEND entries "    {\"${name}\", R\"${delim}(${text})${delim}\"},\n")
endforeach()
set(source "// Generated from internal/storage/sqlite/migrations by embed_migrations.cmake; do not edit.
#include \"internal/storage/sqlite/migrate.h\"

namespace orvel::sqlite {

std::span<const MigrationFile> EmbeddedMigrations() {
  static const MigrationFile kFiles[] = {
${entries}  };
  return kFiles;
}

}  // namespace orvel::sqlite
")
# Rewrite only on change, so an unchanged set does not rebuild anything.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${source}")
