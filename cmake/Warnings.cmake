# Every target of ours compiles clean under these.
set(VORN_WARNINGS -Wall -Wextra)
