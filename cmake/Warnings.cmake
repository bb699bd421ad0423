# Every target of ours compiles clean under these. CI (scripts/test) sets VORN_WERROR so that a warning fails
# the build; a developer's plain build keeps warnings as warnings, so a newer compiler's new warning does not
# stop it.
option(VORN_WERROR "Treat compiler warnings as errors" OFF)
set(VORN_WARNINGS -Wall -Wextra)
if(VORN_WERROR)
  list(APPEND VORN_WARNINGS -Werror)
endif()
