// How the Agent's JSON replies are read into the client's records, and how the client's bodies are
// written. No reader throws: each probes a value's kind first, and a missing member and one of another
// kind are alike (false, output untouched, unless a rule below says otherwise).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/AgentInterfaces.h"
#include "json/elements.h"

namespace Agent {

struct BinaryInfo {
    std::string relative_path;
    std::string relative_path_64;
    std::vector<std::string> launch_arguments;

    bool operator==(const BinaryInfo& other) const = default;
};

enum UpdateMethod : int32_t {
    UPDATE_METHOD_PATCH_ON_DEMAND = 0,
    UPDATE_METHOD_CLIENT_UPDATE = 1,
    UPDATE_METHOD_NONE = 2,
};

// What the Agent reports about one game, as plain values.
struct ServerFields {
    bool installed = false;
    bool playable = false;
    bool download_complete = false;
    bool patch_application_complete = false;
    bool background_download_complete = false;
    bool background_download_available = false;
    bool needs_rebase = false;
    int32_t update_method = UPDATE_METHOD_NONE;
    double update_progress = 0.0;
    std::string install_dir;
    int32_t reserved = 0;  // no reply fills it; it takes part in the record's equality
    std::string local_version = "0.0.0.0";
    std::string current_version = "0.0.0.0";
    bool supports_multibox = false;
    std::string selected_locale;
    std::vector<std::string> display_locales;
    std::vector<std::string> installed_locales;
    std::map<std::string, BinaryInfo> binaries;  // "" is the default entry
    std::string branch;
    uint64_t last_played = 0;
    bool received = false;
};

// The reference-counted record of ServerFields that game data publishes (GameData).
struct ServerData : Quillmar::Lock::RefCounted, ServerFields {
    ServerData() = default;
    // A copy with a reference count of its own.
    ServerData(const ServerData& other) : Quillmar::Lock::RefCounted(), ServerFields(other) {}
};

struct InstallForm : Quillmar::Lock::RefCounted {
    struct GameDirField {
        int32_t error = 0;
        int32_t warning = 0;
        std::string default_dir;  // "default"
        std::string dirname;
        uint64_t required_space = 0;
        bool replace_install = false;
        std::string game_dir;
    };
    struct AuthenticationKeyField {
        std::vector<std::string> url;
        std::string authentication_key;
        int32_t error = 0;
    };
    struct TomeField {
        std::string tome_path;
        std::string tome_dir;
        std::string tome_torrent;
        int32_t error = 0;
    };
    struct LanguageField {
        std::vector<std::string> default_languages;  // "default"
        std::vector<std::string> list;
        std::vector<std::string> language;
        int32_t error = 0;
    };
    struct EulaField {
        std::string url;
        bool eula = false;
        int32_t error = 0;
    };

    GameDirField game_dir;
    AuthenticationKeyField authentication_key;
    TomeField tome;
    LanguageField language;
    EulaField eula;
    bool finalized = false;
};

// One game process the Agent launched for the client.
struct GameSession : Quillmar::Lock::RefCounted {
    int32_t pid = 0;
    bool run64bit = false;
    std::string launch_path;
    std::vector<std::string> launch_arguments;
};

enum InstallState : int32_t {
    INSTALL_STATE_FINISHED_BY_CLIENT = 1000,
    INSTALL_STATE_1001 = 1001,
    INSTALL_STATE_UPDATING = 1002,
    INSTALL_STATE_1003 = 1003,
    INSTALL_STATE_COMPLETE = 1004,
    INSTALL_STATE_1005 = 1005,
    INSTALL_STATE_1008 = 1008,  // a registration under way
    INSTALL_STATE_REFRESH = 1009,
    INSTALL_STATE_BACKFILL_COMPLETE = 1100,
    INSTALL_STATE_FINISHED = 1200,
};

struct InstallProgressInfo : Quillmar::Lock::RefCounted {
    int32_t state = 0;
    int32_t error = 0;
    std::map<std::string, std::string> error_details;
    double progress = 0.0;
    double playable_progress = 0.0;
    int32_t time_playable = 0;
    int32_t time_complete = 0;
    int32_t download_rate = 0;
    uint64_t download_remaining = 0;
    std::string error_message;
    std::vector<double> thresholds;
    bool paused = false;
    bool update_applied = false;
    bool critical_update = false;
    uint64_t size = 0;
    std::vector<uint64_t> download_total;
    std::vector<uint64_t> download_current;
    std::vector<uint64_t> update_total;
    std::vector<uint64_t> update_current;
    int32_t previous_error = 0;
};

// json::Reader on text; false (never an exception) when it is not one JSON object.
bool ParseJsonObject(const std::string& text, json::Object& out);

// A number as uint64, truncated toward zero; below zero gives 0, beyond the range the largest value.
bool TryGetUInt64(const json::Object& object, const std::string& name, uint64_t& out);
// A number as int32, truncated toward zero; beyond the range (and NaN) the nearest end.
bool TryGetInt32(const json::Object& object, const std::string& name, int32_t& out);
// Lists: false and out untouched unless an array; then out is cleared and takes the elements of the
// kind; false when the array had elements but none of the kind.
bool TryGetStringList(const json::Object& object, const std::string& name, std::vector<std::string>& out);
bool TryGetDoubleList(const json::Object& object, const std::string& name, std::vector<double>& out);
bool TryGetUInt64List(const json::Object& object, const std::string& name, std::vector<uint64_t>& out);
// The (name, value) of an object's first member when that value is a string.
bool TryGetFirstPair(const json::Object& object, std::pair<std::string, std::string>& out);
bool TryGetPairList(const json::Object& object, const std::string& name,
                    std::vector<std::pair<std::string, std::string>>& out);
// An object of strings: cleared, then filled in order; the first non-string member ends it with false.
bool TryGetStringMap(const json::Object& object, const std::string& name,
                     std::map<std::string, std::string>& out);
bool TryGetLink(const json::Object& object, const std::string& name, std::string& link);
bool TryGetBinaries(const json::Object& object, const std::string& name,
                    std::map<std::string, BinaryInfo>& out);

// Field readers: a missing member resets the field and gives true; a member of another kind gives false.
bool ReadEulaField(const json::Object& form, const std::string& name, InstallForm::EulaField& out);
bool ReadTomeField(const json::Object& form, const std::string& name, InstallForm::TomeField& out);
bool ReadGameDirField(const json::Object& form, const std::string& name, InstallForm::GameDirField& out);
bool ReadLanguageField(const json::Object& form, const std::string& name, InstallForm::LanguageField& out);
bool ReadAuthenticationKeyField(const json::Object& form, const std::string& name,
                                InstallForm::AuthenticationKeyField& out);
bool ParseEulaField(const json::Object& field, InstallForm::EulaField& out);
bool ParseTomeField(const json::Object& field, InstallForm::TomeField& out);
bool ParseGameDirField(const json::Object& field, InstallForm::GameDirField& out);
bool ParseLanguageField(const json::Object& field, InstallForm::LanguageField& out);
bool ParseAuthenticationKeyField(const json::Object& field, InstallForm::AuthenticationKeyField& out);

bool ReadInstallForm(const json::Object& reply, const std::string& name, InstallForm& out);
bool ParseInstallForm(const json::Object& form, InstallForm& out);
bool ReadGameSession(const json::Object& reply, const std::string& name, Scoped<GameSession>& out);
bool ParseGameSession(const json::Object& object, GameSession& out);
bool ParseBinaryInfo(const json::Object& object, BinaryInfo& out);

// First reading of a game's data into a new record; always true.
bool ParseServerData(const json::Object& body, ServerData& out);
// Merges what the reply carries into the kept record; true when anything changed.
bool MergeServerData(const json::Object& body, ServerData& kept);
bool MergeInstallProgress(const json::Object& body, InstallProgressInfo& kept);

// text as a JSON string of the client's dialect, quotes included.
std::string JsonString(const std::string& text);

// The body answering the install form.
void WriteInstallFormAnswer(std::string& out, const LocalRequestInfo& info);
// The register body: {"instructions_url": url} when url is not empty, else the instructions text read
// as an object; then "uid" when withUid. Instructions that are not a JSON object raise the reader's
// exception.
void WriteRegisterBody(std::string& out, const std::string& instructionsUrl, const std::string& instructions,
                       bool withUid, const std::string& uid);

}  // namespace Agent
