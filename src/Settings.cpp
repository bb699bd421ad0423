/*
 * Loads the product settings from the program's JSON resource and answers lookups from them.
 * GetSettings hands out one process-wide object; Init fills it through Parse and sets Initialized
 * only when every required key was found. The product getters, RemapResourceId and
 * DetermineGameLocale call Init first while that flag is unset, so callers need no explicit load.
 * The locale readers are file-level pointers kept apart from the settings object.
 */
#include "Settings.h"

#include "GameLocale.h"
#include "InstallerCommandLine.h"
#include "base/Log.h"
#include "json/reader.h"
#include "platform/resource.h"

namespace Bootstrapper {

namespace {

GameLocaleReader g_kx2LocaleReader = &DetectKx2GameLocale;
GameLocaleReader g_qelLocaleReader = &DetectQelGameLocale;

}  // namespace

Settings::Settings(const platform::ResourceModule& module, const InstallerCommandLine& commandLine)
    : m_module(module), m_commandLine(commandLine) {}

void Settings::Init() {
    if (Initialized) return;
    VORN_LOG(GetMainLogSource(), vorn::log::Info) << "Initializing settings";
    uint32_t size = 0;
    const void* data = platform::LoadResourceData(m_module, "SETTINGS.JSON", "JSON", &size);
    // A missing resource becomes empty text, which cannot supply the required keys, so it ends in
    // the same logged failure as a malformed document.
    const std::string text = data ? std::string(static_cast<const char*>(data), size) : std::string();
    try {
        json::Object document;
        json::Reader::Read(document, text);
        // Fields filled by a failed Parse are not reset; only Initialized tells a complete load
        // from a partial one.
        if (Parse(document)) {
            Initialized = true;
            VORN_LOG(GetMainLogSource(), vorn::log::Info) << "Successfully initialized settings";
            return;
        }
    } catch (const json::Exception&) {
    }
    VORN_LOG(GetMainLogSource(), vorn::log::Error) << "Failed to parse settings";
}

bool Settings::Parse(const json::Object& object) {
    auto gameMap = object.Find("game_map");
    if (gameMap != object.end()) {
        const json::Object& games = gameMap->element.CastTo<json::Object>();
        IsSuperstrapper = true;
        std::string uid = m_commandLine.m_values.m_game;
        // Only the part from the last underscore is cut, so "ab_cd_enus" becomes "ab_cd". A value
        // such as "_enus" becomes empty and is handled as no product given.
        const size_t underscore = uid.rfind('_');
        if (underscore != std::string::npos) uid.erase(underscore);  // "qel_enus" names the product qel
        if (uid.empty()) {
            VORN_LOG(GetMainLogSource(), vorn::log::Error) << "No required UID specified for settings";
            // Without a product the map's first entry is used, so an empty map has to be turned
            // away before begin() is read.
            if (games.Empty()) return false;
            uid = games.begin()->name;
        }
        auto game = games.Find(uid);
        if (game == games.end()) return false;
        // The chosen object is parsed as if it stood alone: the keys beside "game_map" are not
        // read, and the required keys must be in the product's own object.
        return Parse(game->element.CastTo<json::Object>());
    }

    // The results of these lookups are ignored, so a missing optional key does not fail the load.
    json::TryGet(object, "HasLocaleSpecificUid", HasLocaleSpecificUid);
    json::TryGet(object, "IsCindralTool", IsCindralTool);
    json::TryGet(object, "IsLauncher", IsLauncher);
    json::TryGet(object, "DefaultLocale", DefaultLocale);
    json::TryGet(object, "DefaultRegion", DefaultRegion);
    json::TryGet(object, "DetermineLocaleType", DetermineLocaleType);
    json::TryGet(object, "TrustCaFile", TrustCaFile);
    json::TryGet(object, "TrustCaDir", TrustCaDir);
    bool complete = true;
    const std::pair<const char*, std::string*> required[] = {
        {"BaseSetupName", &BaseSetupName},
        {"ProductUid", &ProductUid},
        {"ClientProductCode", &ClientProductCode},
        {"ProductCode", &ProductCode},
    };
    // The loop goes on after a miss, so one run logs all the missing required keys.
    for (const auto& key : required) {
        if (!json::TryGet(object, key.first, *key.second)) {
            VORN_LOG(GetMainLogSource(), vorn::log::Info) << "Missing Setting: " << key.first;
            complete = false;
        }
    }

    auto resourceMap = object.Find("resource_map");
    if (resourceMap != object.end()) {
        for (const json::Object::Member& member : resourceMap->element.CastTo<json::Object>())
            ResourceMap[member.name] = member.element.CastTo<json::String>().Value();
    }
    HasInterstitialScreen = HasInterstitialScreenResource(m_module);
    return complete;
}

bool Settings::RemapResourceId(std::string& id) {
    if (!Initialized) Init();
    if (ResourceMap.empty()) return false;
    auto entry = ResourceMap.find(id);
    if (entry == ResourceMap.end()) return false;
    id = entry->second;
    return true;
}

Settings& GetSettings() {
    // Built on the first call. The object borrows the program module and the global command line,
    // and reads the game option only when Init runs, so the command line must be filled in before
    // then.
    static Settings settings(platform::ProgramModule(), g_installerCommandLine);
    return settings;
}

void InitSettings() { GetSettings().Init(); }

std::string GetProductUid() {
    Settings& settings = GetSettings();
    if (!settings.Initialized) settings.Init();
    return settings.ProductUid;
}

std::string GetProductCode() {
    Settings& settings = GetSettings();
    if (!settings.Initialized) settings.Init();
    return settings.ProductCode;
}

bool HasInterstitialScreenResource(const platform::ResourceModule& module) {
    uint32_t size = 0;
    return platform::LoadResourceData(module, "screen.interstitial.json", "JSON", &size) != nullptr;
}

bool HasInterstitialScreenResource() { return HasInterstitialScreenResource(platform::ProgramModule()); }

bool Settings::DetermineGameLocale(const std::string& gamePath, std::string& locale) {
    if (!Initialized) Init();
    // Stays null for a type that is neither "kx2" nor "qel", and also when the chosen reader was
    // set to null; both cases return false.
    GameLocaleReader reader = nullptr;
    if (DetermineLocaleType == "kx2")
        reader = g_kx2LocaleReader;
    else if (DetermineLocaleType == "qel")
        reader = g_qelLocaleReader;
    return reader ? reader(gamePath, locale) : false;
}

bool DetermineGameLocale(const std::string& gamePath, std::string& locale) {
    return GetSettings().DetermineGameLocale(gamePath, locale);
}

void SetGameLocaleReaders(GameLocaleReader kx2, GameLocaleReader qel) {
    g_kx2LocaleReader = kx2;
    g_qelLocaleReader = qel;
}

}  // namespace Bootstrapper
