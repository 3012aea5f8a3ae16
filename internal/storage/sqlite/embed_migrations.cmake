# Writes OUT: a C++ source holding the text of every migration file in DIR,
# in name order, as raw string literals.
#   cmake -DDIR=<migrations folder> -DOUT=<generated .cpp> -P embed_migrations.cmake
# By default it defines sqlite::EmbeddedMigrations(); HEADER, NAMESPACE, TYPE
# and FUNCTION name another package's declaration of the same shape (a
# record of `name` and `text`).
if(NOT DEFINED HEADER)
  set(HEADER "internal/storage/sqlite/migrate.h")
endif()
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE "orvel::sqlite")
endif()
if(NOT DEFINED TYPE)
  set(TYPE "MigrationFile")
endif()
if(NOT DEFINED FUNCTION)
  set(FUNCTION "EmbeddedMigrations")
endif()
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
set(source "// Generated from ${DIR} by embed_migrations.cmake; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

std::span<const ${TYPE}> ${FUNCTION}() {
  static const ${TYPE} kFiles[] = {
${entries}  };
  return kFiles;
}

}  // namespace ${NAMESPACE}
")
# Rewrite only on change, so an unchanged set does not rebuild anything.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${source}")
