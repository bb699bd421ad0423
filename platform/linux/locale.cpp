// The user's language from the POSIX locale variables, mapped onto Windows-style language ids.
#include "platform/locale.h"

#include <cstdlib>
#include <string>

#include "platform/ascii.h"

namespace platform {

namespace {

struct Language {
    const char* code;
    uint16_t primary;
};

// Primary language ids of the languages a locale record or its neighbours can name.
const Language kLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0a}, {"fi", 0x0b}, {"fr", 0x0c}, {"he", 0x0d}, {"hu", 0x0e},
    {"is", 0x0f}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14},
    {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1a}, {"sk", 0x1b}, {"sv", 0x1d},
    {"th", 0x1e}, {"tr", 0x1f}, {"id", 0x21}, {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24}, {"et", 0x25},
    {"lv", 0x26}, {"lt", 0x27}, {"vi", 0x2a},
};

struct Country {
    const char* code;  // language and country as in the locale name
    uint16_t id;
};

// Sub-languages that differ from the default one (1) or that the records list by their whole id.
const Country kCountries[] = {
    {"de_AT", 0x0c07}, {"de_CH", 0x0807}, {"en_GB", 0x0809}, {"en_AU", 0x0c09}, {"en_CA", 0x1009},
    {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"es_ES", 0x0c0a}, {"es_MX", 0x080a}, {"es_AR", 0x2c0a},
    {"es_US", 0x540a}, {"fr_BE", 0x080c}, {"fr_CA", 0x0c0c}, {"fr_CH", 0x100c}, {"it_CH", 0x0810},
    {"nl_BE", 0x0813}, {"pt_PT", 0x0816}, {"zh_CN", 0x0804}, {"zh_SG", 0x1004}, {"zh_TW", 0x0404},
    {"zh_HK", 0x0c04}, {"zh_MO", 0x1404},
};

}  // namespace

uint16_t LangIdFromLocaleName(const char* name) {
    if (!name) return 0;
    std::string text(name);
    text = text.substr(0, text.find_first_of(".@"));
    if (text.size() < 2) return 0;
    const std::string language = LowerAscii(text.substr(0, text.find('_')));
    uint16_t primary = 0;
    for (const Language& l : kLanguages)
        if (language == l.code) primary = l.primary;
    if (!primary) return 0;
    if (text.size() > language.size() + 1) {
        const std::string key = language + "_" + UpperAscii(text.substr(language.size() + 1));
        for (const Country& c : kCountries)
            if (key == c.code) return c.id;
    }
    return static_cast<uint16_t>(0x0400 | primary);
}

uint16_t GetUserDefaultLangID() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return LangIdFromLocaleName(value);
    }
    return 0;
}

}  // namespace platform
