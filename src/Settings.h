// The product this program file serves, from its built-in JSON document "SETTINGS.JSON": which game, which
// setup file, which product codes, how the game's language is found, which window texts and pictures are
// replaced. A document with a "game_map" describes several products; the game option picks one.
//
// No lock: the first load happens on the main thread before the Bootstrapper thread starts, and a loaded
// object no longer changes. A failed load is retried by the next reader, on whichever thread.
#pragma once

#include <string>
#include <unordered_map>

namespace json {
class Object;
}

namespace platform {
class ResourceModule;
}

namespace Bootstrapper {

class InstallerCommandLine;

class Settings {
public:
    // Reads the document from module and the product choice from commandLine; both are borrowed.
    Settings(const platform::ResourceModule& module, const InstallerCommandLine& commandLine);

    // Loads and parses the document unless that already succeeded; failures are logged, never thrown.
    void Init();
    // Reads one settings object; false when a required key is missing or the game map lacks the product.
    // Throws json::Exception ("Bad cast") for a "game_map" or "resource_map" member of the wrong kind.
    bool Parse(const json::Object& object);
    // Replaces id by its entry in the resource map; false, id unchanged, when it has none.
    bool RemapResourceId(std::string& id);
    // Reads the installed game's locale with the reader that DetermineLocaleType names ("kx2", "qel");
    // false, locale unchanged, for any other type or a reader that is not set.
    bool DetermineGameLocale(const std::string& gamePath, std::string& locale);

    std::string DefaultLocale;
    std::string DefaultRegion;
    std::string BaseSetupName;
    std::string ProductUid;
    std::string ClientProductCode;
    std::string DetermineLocaleType;
    std::string ProductCode;
    bool HasLocaleSpecificUid = false;
    bool HasInterstitialScreen = false;
    bool IsCindralTool = false;
    bool IsSuperstrapper = false;
    bool IsLauncher = false;
    bool Initialized = false;
    // The trusted roots of every downloader the program makes, for a private CA; both empty: the system's.
    std::string TrustCaFile;
    std::string TrustCaDir;
    std::unordered_map<std::string, std::string> ResourceMap;

private:
    const platform::ResourceModule& m_module;
    const InstallerCommandLine& m_commandLine;
};

// The program's settings, from its own resources and its command line; loaded by the first reader.
Settings& GetSettings();
void InitSettings();
std::string GetProductUid();
std::string GetProductCode();

// True when the program holds the screen resource "screen.interstitial.json".
bool HasInterstitialScreenResource(const platform::ResourceModule& module);
bool HasInterstitialScreenResource();

// The program's settings' DetermineGameLocale.
bool DetermineGameLocale(const std::string& gamePath, std::string& locale);

// A game-locale reader: fills locale from the game installed in gamePath and says whether it could.
typedef bool (*GameLocaleReader)(const std::string& gamePath, std::string& locale);
// The readers behind DetermineGameLocale (by default those of GameLocale.h); a reader that is not set
// reads nothing.
void SetGameLocaleReaders(GameLocaleReader kx2, GameLocaleReader qel);

}  // namespace Bootstrapper
