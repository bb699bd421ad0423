// The desktop's "open" verb: a document or URL handed to the user's opener, a program started with one
// argument, and the program associated with a kind of document. Programs are started from an argument
// vector, never through a shell, and are not waited for.
#pragma once

#include <string>

namespace platform {

// parameters null: file is a document or URL, given as the one argument of the user's opener (the first
// program of the ':'-separated BROWSER variable when it is set, else xdg-open). Otherwise file is the
// program and parameters its one argument. True when the program started.
bool ShellExecuteOpen(const char* file, const char* parameters);

// The program that opens the file, an existing HTML document: the first program of BROWSER found on
// PATH, else xdg-open when present. Answers above 32 on success, 2 when the file does not exist and 31
// when no program is associated with it.
int FindExecutable(const char* file, std::string* program);

// The folder for temporary files, with a trailing '/': TMPDIR, else /tmp.
std::string TempFolder();
// The absolute path of an existing file with every link resolved; empty when it cannot be resolved.
std::string CanonicalPath(const char* path);
// The folder of the running program, without a trailing '/'.
std::string ExecutableFolder();

}  // namespace platform
