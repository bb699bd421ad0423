// Small questions the bootstrapper asks of its surroundings, and the few values it keeps in the
// registry. Each runs on the calling thread, keeps no state and reports failure by its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quillmar::Process {
class ExecutableFile;
}
namespace vorn::log {
class Source;
}

// Where the service that starts programs as another user keeps its start type, and the Agent's
// debugger redirection (both under HKEY_LOCAL_MACHINE).
extern const char kSecondaryLogonKey[];
extern const char kAgentExecutionOptionsKey[];

// Whether programs can be started as the desktop user: true unless the service's stored start type is
// disabled (4). A store without the value means the service's default, manual start.
bool IsSecondaryLogonEnabled();
// Removes the "Debugger" value of the Agent's execution options; false only when it exists and could
// not be removed.
bool RemoveAgentDebuggerValue();
// A new session hash: the decimal FNV-1a 64 of a new upper-case UUID text (at most 20 digits).
void MakeSessionHash(char* out, size_t outSize);
// The SID text ("S-1-22-1-<uid>") of the user process pid runs as; false when it cannot be asked.
// The program's embedded data: the first embedded-data entry of its own certificate table, as text up to
// its first zero byte; "" (and one debug line on the "Main" source) when the table cannot be read.
std::string ReadEmbeddedText();
// The same for another file.
std::string ReadEmbeddedTextFrom(const char* path);
bool GetProcessUserSid(uint32_t pid, std::string& sid);
// The SID text of the user this process runs as, as GetProcessUserSid gives it.
std::string GetCurrentUserSid();
// The stored per-user identifier; a new upper-case UUID is made and stored when there is none.
std::string GetOrCreateUserUUID();
// A string value under "Software\\Quillmar\\" + subkey of the current user; the key is made when
// missing, and nothing is written when it cannot be.
void WriteUserRegistryString(const std::string& subkey, const std::string& valueName,
                             const std::string& value);
// The free bytes of the volume of the nearest existing folder of path (itself or a parent); 0 when none
// exists.
uint64_t GetFreeSpaceForPath(const std::string& path);
// False (out untouched) when the key is missing; false with out empty when the value is missing or
// longer than 511 bytes.
bool ReadUserRegistryString(const std::string& subkey, const std::string& valueName, std::string& out);
// The code-signature check before a launch: true when path is signed by the maker; executable keeps the
// checked file open so that it is the one launched. A failure is logged on source.
bool VerifyLaunchSignature(vorn::log::Source& source, const std::string& path,
                           Quillmar::Process::ExecutableFile& executable);
