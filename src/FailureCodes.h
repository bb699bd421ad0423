// The failure codes the user gets to see, by name: the program's own (category BTS) and the Agent's (category
// AGT). Each list below is the one source of its enumerators and of the codes that have a text in the
// built-in error-message tables (resources/text/errors_bts.json, errors_agt.json); the error-code tests hold
// the lists and the tables equal both ways. A code whose text several codes share is named by what it shares
// and its number (AGT_WRITE_2203): the Agent tells them apart by number only.
//
// Plain enumerators, so that a code goes wherever a uint32_t code goes (exceptions, analytics, the tables).
#pragma once

#include <cstdint>

// X(name, code) for each BTS code that has a text.
#define VORN_BTS_CODES(X)            \
    X(BTS_OTHER_USER_RUNNING, 10)    \
    X(BTS_ALREADY_RUNNING, 11)       \
    X(BTS_DISK_FULL, 12)             \
    X(BTS_FILE_IN_USE, 13)           \
    X(BTS_FILE_AT_PLATFORM_DIR, 14)  \
    X(BTS_CREATE_DIR_DENIED, 15)     \
    X(BTS_RUN_FROM_GAME_DIR, 16)     \
    X(BTS_SIGNATURE, 17)             \
    X(BTS_ADMIN_REQUIRED, 35)        \
    X(BTS_ADMIN_SETUP_REQUIRED, 36)  \
    X(BTS_SECONDARY_LOGON, 37)       \
    X(BTS_PATCH_SERVICE_OFFLINE, 40) \
    X(BTS_PATCH_INFO, 41)            \
    X(BTS_CREATE_DIR, 50)            \
    X(BTS_CREATE_FILE, 51)           \
    X(BTS_WRITE_FILE, 52)            \
    X(BTS_OPEN_ARCHIVE, 53)          \
    X(BTS_EXTRACT_ARCHIVE, 54)       \
    X(BTS_RENAME_TEMPORARY, 55)      \
    X(BTS_DOWNLOAD_70, 70)           \
    X(BTS_DISK_WRITE_71, 71)         \
    X(BTS_DOWNLOAD_72, 72)           \
    X(BTS_DOWNLOAD_73, 73)           \
    X(BTS_UPDATE_DOWNLOAD, 74)       \
    X(BTS_INSTALL, 75)               \
    X(BTS_INSTALL_76, 76)            \
    X(BTS_INSTALL_REINSTALL, 77)     \
    X(BTS_DISK_WRITE_78, 78)         \
    X(BTS_DOWNLOAD_79, 79)           \
    X(BTS_DOWNLOAD_80, 80)           \
    X(BTS_INSTALL_81, 81)            \
    X(BTS_DOWNLOAD_82, 82)           \
    X(BTS_PATH_TOO_LONG, 90)         \
    X(BTS_RESTART_FAILED, 91)        \
    X(BTS_AGENT_LAUNCH, 92)          \
    X(BTS_CLIENT_START, 93)          \
    X(BTS_CLIENT_BUSY, 94)           \
    X(BTS_INSTALL_START, 100)        \
    X(BTS_FALLBACK, 1001)            \
    X(BTS_UNEXPECTED, 2000)

// X(name, code) for each BTS code without a text of its own.
#define VORN_BTS_CODES_WITHOUT_TEXT(X) X(BTS_AGENT, 1000) /* an Agent failure: shown as its AGT code */

// X(name, code) for each AGT code that has a text.
#define VORN_AGT_CODES(X)                    \
    X(AGT_LAUNCH, 1)                         \
    X(AGT_CRASHED, 2)                        \
    X(AGT_FAILED_700, 700)                   \
    X(AGT_NOT_AGREED, 701)                   \
    X(AGT_INSTALL_OPTIONS_702, 702)          \
    X(AGT_INSTALL_OPTIONS_703, 703)          \
    X(AGT_LANGUAGE_UNAVAILABLE, 704)         \
    X(AGT_DECRYPTION_KEY_NEEDED, 705)        \
    X(AGT_MEDIA_800, 800)                    \
    X(AGT_MEDIA_SPACE, 801)                  \
    X(AGT_MEDIA_INSERT_DISC, 802)            \
    X(AGT_MEDIA_803, 803)                    \
    X(AGT_MEDIA_804, 804)                    \
    X(AGT_MEDIA_FOLDER_EXISTS, 805)          \
    X(AGT_MEDIA_806, 806)                    \
    X(AGT_MEDIA_DATA_MISSING, 807)           \
    X(AGT_MEDIA_FOLDER_NAME, 808)            \
    X(AGT_MEDIA_809, 809)                    \
    X(AGT_MEDIA_810, 810)                    \
    X(AGT_DOWNLOAD_2100, 2100)               \
    X(AGT_DOWNLOAD_2101, 2101)               \
    X(AGT_DISC_UNREADABLE, 2102)             \
    X(AGT_DOWNLOAD_2110, 2110)               \
    X(AGT_DOWNLOAD_2111, 2111)               \
    X(AGT_DOWNLOAD_2112, 2112)               \
    X(AGT_DOWNLOAD_2113, 2113)               \
    X(AGT_DOWNLOAD_2115, 2115)               \
    X(AGT_DOWNLOAD_2116, 2116)               \
    X(AGT_DOWNLOAD_2117, 2117)               \
    X(AGT_DOWNLOAD_2118, 2118)               \
    X(AGT_DOWNLOAD_2120, 2120)               \
    X(AGT_DOWNLOAD_2121, 2121)               \
    X(AGT_DOWNLOAD_2122, 2122)               \
    X(AGT_DOWNLOAD_2123, 2123)               \
    X(AGT_DOWNLOAD_2126, 2126)               \
    X(AGT_DOWNLOAD_2130, 2130)               \
    X(AGT_DOWNLOAD_2131, 2131)               \
    X(AGT_DOWNLOAD_2132, 2132)               \
    X(AGT_DOWNLOAD_2140, 2140)               \
    X(AGT_DOWNLOAD_2150, 2150)               \
    X(AGT_DOWNLOAD_2151, 2151)               \
    X(AGT_DOWNLOAD_2160, 2160)               \
    X(AGT_DOWNLOAD_2161, 2161)               \
    X(AGT_WRITE_2200, 2200)                  \
    X(AGT_WRITE_2201, 2201)                  \
    X(AGT_WRITE_2202, 2202)                  \
    X(AGT_WRITE_2203, 2203)                  \
    X(AGT_WRITE_2204, 2204)                  \
    X(AGT_WRITE_2205, 2205)                  \
    X(AGT_WRITE_2206, 2206)                  \
    X(AGT_WRITE_2207, 2207)                  \
    X(AGT_WRITE_2210, 2210)                  \
    X(AGT_WRITE_2211, 2211)                  \
    X(AGT_WRITE_2212, 2212)                  \
    X(AGT_WRITE_2213, 2213)                  \
    X(AGT_WRITE_2214, 2214)                  \
    X(AGT_WRITE_2220, 2220)                  \
    X(AGT_WRITE_2221, 2221)                  \
    X(AGT_WRITE_2222, 2222)                  \
    X(AGT_WRITE_2230, 2230)                  \
    X(AGT_WRITE_2231, 2231)                  \
    X(AGT_REQUEST_REFUSED, 2300)             \
    X(AGT_UPDATE_2310, 2310)                 \
    X(AGT_UPDATE_2311, 2311)                 \
    X(AGT_UPDATE_2312, 2312)                 \
    X(AGT_MESSAGE_FAILED, 2400)              \
    X(AGT_LAUNCH_CONFLICT, 2410)             \
    X(AGT_INSTALLATION_2420, 2420)           \
    X(AGT_GAME_GONE, 2421)                   \
    X(AGT_INSTALLATION_2422, 2422)           \
    X(AGT_INSTALLATION_2423, 2423)           \
    X(AGT_INSTALLATION_2424, 2424)           \
    X(AGT_INSTALLATION_2425, 2425)           \
    X(AGT_PATCH_IN_GAME, 2426)               \
    X(AGT_INSTALLATION_2427, 2427)           \
    X(AGT_INSTALLATION_2430, 2430)           \
    X(AGT_INSTALLATION_2431, 2431)           \
    X(AGT_INSTALLATION_2432, 2432)           \
    X(AGT_INSTALLATION_2433, 2433)           \
    X(AGT_INSTALLATION_2440, 2440)           \
    X(AGT_INSTALLATION_2441, 2441)           \
    X(AGT_GAME_START, 2500)                  \
    X(AGT_PID_NOT_FOUND, 2501)               \
    X(AGT_BELOW_RECOMMENDED_SPECS, 2510)     \
    X(AGT_OS_BELOW_MINIMUM, 2511)            \
    X(AGT_RAM_BELOW_RECOMMENDED, 2512)       \
    X(AGT_CPU_BELOW_RECOMMENDED, 2513)       \
    X(AGT_FILES_IN_USE, 2601)                \
    X(AGT_FILE_RUNNING, 2602)                \
    X(AGT_AGENT_TALK_2700, 2700)             \
    X(AGT_AGENT_TALK_2800, 2800)             \
    X(AGT_AGENT_TALK_2801, 2801)             \
    X(AGT_UNEXPECTED, 2999)                  \
    X(AGT_FAILED_3000, 3000)                 \
    X(AGT_DECRYPTION_KEY_MISSING, 3001)      \
    X(AGT_DECRYPTION_KEY_INVALID_3002, 3002) \
    X(AGT_DECRYPTION_KEY_INVALID_3003, 3003)

// X(name, code) for each AGT code the program meets without a text of its own (shown through BTS_FALLBACK).
#define VORN_AGT_CODES_WITHOUT_TEXT(X) \
    X(AGT_SIGNATURE, 3)                \
    X(AGT_INSTALL_CONTEXT_TAKEN, 2600) /* a second install request of one run */

namespace Bootstrapper {

#define VORN_FAILURE_ENUMERATOR(name, code) name = code,
#define VORN_FAILURE_CODE(name, code) code,

enum BtsCode : uint32_t {
    VORN_BTS_CODES(VORN_FAILURE_ENUMERATOR) VORN_BTS_CODES_WITHOUT_TEXT(VORN_FAILURE_ENUMERATOR)
};
enum AgtCode : uint32_t {
    VORN_AGT_CODES(VORN_FAILURE_ENUMERATOR) VORN_AGT_CODES_WITHOUT_TEXT(VORN_FAILURE_ENUMERATOR)
};

inline constexpr uint32_t kBtsCodesWithText[] = {VORN_BTS_CODES(VORN_FAILURE_CODE)};
inline constexpr uint32_t kBtsCodesWithoutText[] = {VORN_BTS_CODES_WITHOUT_TEXT(VORN_FAILURE_CODE)};
inline constexpr uint32_t kAgtCodesWithText[] = {VORN_AGT_CODES(VORN_FAILURE_CODE)};
inline constexpr uint32_t kAgtCodesWithoutText[] = {VORN_AGT_CODES_WITHOUT_TEXT(VORN_FAILURE_CODE)};

#undef VORN_FAILURE_ENUMERATOR
#undef VORN_FAILURE_CODE

// The Agent's ranges, bounds included. An impediment: the install media or folder needs the user (a disc, a
// folder, room on the drive).
constexpr bool IsAgentImpediment(uint32_t code) { return code >= AGT_MEDIA_800 && code <= AGT_MEDIA_810; }
// Writing the game's files failed, codes without a text of their own among them.
constexpr bool IsAgentWriteFailure(uint32_t code) { return code >= AGT_WRITE_2200 && code <= 2299; }
// A code an Agent reply carries as its failure.
constexpr bool IsAgentReplyFailure(uint32_t code) {
    return (code >= AGT_LAUNCH && code <= AGT_SIGNATURE) ||
           (code >= AGT_DOWNLOAD_2100 && code <= AGT_DECRYPTION_KEY_INVALID_3003);
}

}  // namespace Bootstrapper
