/*
 * Checks how POSIX locale names become numeric language ids, and which environment variable
 * supplies the user's name. The first test is a plain table of names and ids. The second changes
 * the process environment step by step, so its fixture clears the variables first and puts them
 * back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/locale.h"

namespace {

TEST(LangIdFromLocaleName, MapsPosixNamesOntoLanguageIds) {
    struct Case {
        const char* name;
        // The low 10 bits are the language and the bits above the regional variant: de_AT, 0x0c07,
        // is language 7, variant 3. 0 means no language.
        uint16_t id;
    } cases[] = {
        {"de_DE.UTF-8", 0x0407},
        {"de_AT", 0x0c07},
        {"en_US.UTF-8", 0x0409},
        {"en_GB.ISO-8859-1", 0x0809},
        {"en", 0x0409},
        {"es_ES", 0x0c0a},
        {"es_MX", 0x080a},
        {"es_CO", 0x040a},
        {"fr_FR@euro", 0x040c},
        {"pt_PT", 0x0816},
        {"pt_BR", 0x0416},
        {"ru_RU.KOI8-R", 0x0419},
        {"be_BY", 0x0423},
        {"th_TH", 0x041e},
        {"zh_CN.GB18030", 0x0804},
        {"zh_SG", 0x1004},
        {"zh_TW.Big5", 0x0404},
        {"zh_HK", 0x0c04},
        {"nl_NL", 0x0413},
        {"DE_de", 0x0407},
        {"C", 0},
        {"C.UTF-8", 0},
        {"POSIX", 0},
        {"", 0},
        {"xx_YY", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::LangIdFromLocaleName(c.name), c.id) << (c.name ? c.name : "null");
}

class UserLanguage : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kVariables) {
            const char* value = std::getenv(v);
            // Copied before unsetenv, as the pointer from getenv may not outlive it. nullopt keeps
            // "was unset" apart from "was empty".
            m_saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(v);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < 3; ++i) {
            // m_saved was filled in the order of kVariables, so one index serves both.
            if (m_saved[i])
                setenv(kVariables[i], m_saved[i]->c_str(), 1);
            else
                unsetenv(kVariables[i]);
        }
    }
    static constexpr const char* kVariables[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> m_saved;
};

// Variables set earlier stay set, so each new answer shows the later one outranking them.
TEST_F(UserLanguage, TheFirstSetVariableDecides) {
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0);
    setenv("LANG", "fr_FR.UTF-8", 1);
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0x040c);
    setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0x0411);
    setenv("LC_ALL", "", 1);  // empty counts as unset
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0x0411);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0x0407);
    setenv("LC_ALL", "C", 1);  // set but naming no language: the user has none
    // LC_MESSAGES still names Japanese here, so 0 shows that the search stops at LC_ALL.
    EXPECT_EQ(platform::GetUserDefaultLangID(), 0);
}

}  // namespace
