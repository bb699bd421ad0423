/*
 * Checks how the language of an installed game is found from the files in its folder. For the qel
 * game, scripts under HYM are asked before the folders under Data; for the kx2 game, the product
 * locale in the base archive is asked before the asset files. The fixture builds such a folder,
 * and the tests add or remove files between calls to show which source wins. The last test calls
 * the text decoding and the list lookup directly, without files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "GameLocale.h"
#include "GrvArchive.h"
#include "testkit/testkit.h"

namespace {

using Bootstrapper::DetectKx2GameLocale;
using Bootstrapper::DetectQelGameLocale;

// A game folder of the test's own.
class GameLocale : public ::testing::Test {
protected:
    // Creates the parent folders first, so a test can name a nested file in an empty game folder.
    // Writing the same name again replaces the text.
    void Write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(m_game / name).parent_path());
        testkit::WriteFile(m_game / name, text);
    }
    void MakeFolder(const std::string& name) { std::filesystem::create_directories(m_game / name); }
    // Turns a failed detection into "none", so one comparison covers both the result and the
    // locale.
    std::string Qel() {
        std::string locale;
        return DetectQelGameLocale(m_game.Path(), locale) ? locale : "none";
    }

    testkit::TempDir m_game;
};

// Each removal uncovers the next script in rank: deDE, then frFR, then itIT. This also shows that
// a result is not kept between calls.
TEST_F(GameLocale, TheKnownRunOnceScriptsComeFirstInTheirRank) {
    Write("HYM/runonce.hym", "SET locale \"frFR\"\n");
    Write("HYM/runonce-launcher.hym", "SET locale \"deDE\"\n");
    Write("HYM/RunOnce-aaa.hym", "SET locale \"itIT\"\n");  // unranked: after the ranked ones
    EXPECT_EQ(Qel(), "deDE");
    std::filesystem::remove(m_game / "HYM/runonce-launcher.hym");
    EXPECT_EQ(Qel(), "frFR");
    std::filesystem::remove(m_game / "HYM/runonce.hym");
    EXPECT_EQ(Qel(), "itIT");
}

// The sources are added from weakest to strongest, so each new one has to win over those already
// there.
TEST_F(GameLocale, RunOnceScriptsBeforeConfigScriptsBeforeDataFolders) {
    MakeFolder("Data/esMX");
    MakeFolder("Data/deDE");
    EXPECT_EQ(Qel(), "deDE");  // the list's order, not the folders'
    Write("HYM/Config-user.hym", "set locale \"ptBR\"");
    EXPECT_EQ(Qel(), "ptBR");
    // A comment line before the setting, a tab or several spaces between the words and a CRLF line
    // end are all accepted.
    Write("HYM/RunOnce.hym", "# first run\r\nSET\tlocale  \"ruRU\"\r\n");
    EXPECT_EQ(Qel(), "ruRU");
}

// The value must stand in quotes and match a whole list entry, so deDEx is refused, and SET needs
// white space behind it.
TEST_F(GameLocale, OnlyTheFirstSetLineOfAFileCounts) {
    struct Case {
        const char* text;
        const char* locale;
    } cases[] = {
        {"set locale \"enus\"", "enUS"},  // any letter case, written as the list writes it
        {"SET locale \"enSG\"\nSET locale \"deDE\"",
         "none"},  // not a qel locale; the later line is not tried
        {"SET locale \"zhTW\"\nSET locale \"deDE\"", "zhTW"},
        {"SETlocale \"deDE\"", "none"},
        {"SET locale deDE", "none"},
        {"SET locale \"deDEx\"", "none"},
        {"x SET   locale\n\"koKR\"", "koKR"},  // a line break is white space too
        {"", "none"},
    };
    for (const Case& c : cases) {
        Write("HYM/Config.hym", c.text);
        EXPECT_EQ(Qel(), c.locale) << c.text;
        std::string locale;
        const std::string text(c.text);
        // The same text without a file in between must give the same verdict. Wrapping "none" in a
        // string makes this a comparison of contents, not of pointers.
        EXPECT_EQ(Bootstrapper::DetectLocaleInConfigText(text.data(), text.size(), locale),
                  c.locale != std::string("none"));
    }
}

// Three near misses: a folder with a script's name, a script with another name, and the right name
// with another extension.
TEST_F(GameLocale, FoldersAndOtherNamesAreNotConfigScripts) {
    MakeFolder("HYM/Config-dir.hym");
    Write("HYM/Settings.hym", "SET locale \"frFR\"");
    Write("HYM/RunOnce.txt", "SET locale \"frFR\"");
    EXPECT_EQ(Qel(), "none");
}

// The product locale of the base data archive comes before the assets; anything it cannot give leaves
// the choice to them.
TEST_F(GameLocale, Kx2ProductLocaleOfTheBaseArchiveComesFirst) {
    // This asset is the fallback, so frFR in a case below means that the archive gave no usable
    // locale.
    Write("Mods/Core.KX2Mod/frFR.KX2Assets", "");
    const std::string base = m_game / "Mods/Core.KX2Mod/Base.KX2Data";
    struct Case {
        const char* files;  // the archive's files; null for a base file that is no archive
        const char* locale;
    } cases[] = {
        {R"([{"name": "ProductLocale.txt", "text": "ptBR"}])", "ptBR"},
        {R"([{"name": "ProductLocale.txt", "text": "plpl and more"}])", "plPL"},
        {R"([{"name": "ProductLocale.txt", "hex": "fffe6b006f004b0052000d000a00", "form": "zlib"}])", "koKR"},
        {R"([{"name": "ProductLocale.txt", "text": "enCN"}])", "frFR"},  // not a locale of this game
        {R"([{"name": "ProductLocale.txt", "text": ""}])", "frFR"},
        {R"([{"name": "Other.txt", "text": "ptBR"}])", "frFR"},
        {nullptr, "frFR"},
    };
    testkit::TempDir scratch;
    for (const Case& c : cases) {
        if (c.files) {
            const std::string made = grvtest::Generate(
                scratch, "base.grv", std::string(R"({"version": 3, "files": )") + c.files + "}");
            // The previous case's file is still there, and copy_file fails on an existing target
            // without overwrite_existing.
            std::filesystem::copy_file(made, base, std::filesystem::copy_options::overwrite_existing);
        } else {
            testkit::WriteFile(base, "no archive");
        }
        std::string locale;
        // Succeeds in each case, even for a broken archive, because the asset file is always left
        // to fall back on.
        ASSERT_TRUE(DetectKx2GameLocale(m_game.Path(), locale)) << (c.files ? c.files : "no archive");
        EXPECT_EQ(locale, c.locale) << (c.files ? c.files : "no archive");
    }
}

TEST_F(GameLocale, Kx2AssetsFollowTheListOrder) {
    std::string locale;
    EXPECT_FALSE(DetectKx2GameLocale(m_game.Path(), locale));
    Write("Mods/Core.KX2Mod/frFR.KX2Assets", "");
    // Added second but still chosen, so the order of creation plays no part. Both asset files are
    // empty: the name alone decides.
    Write("Mods/Core.KX2Mod/enUS.KX2Assets", "");
    ASSERT_TRUE(DetectKx2GameLocale(m_game.Path(), locale));
    EXPECT_EQ(locale, "enUS");
}

// Text that starts with the bytes FF FE is read as little-endian UTF-16 and returned as UTF-8;
// other data is taken byte by byte. The limit of four applies to the resulting bytes: the lone
// surrogate takes three, which leaves room for the a but not for b and c.
TEST(GameLocaleText, ProductLocaleTextTakesFourCharacters) {
    auto utf16 = [](const std::u16string& text) {
        std::string bytes = "\xFF\xFE";
        for (char16_t unit : text)
            bytes += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
        return bytes;
    };
    struct Case {
        std::string data;
        const char* text;
    } cases[] = {
        {"ptBR and more", "ptBR"},
        {"pt", "pt"},
        {std::string("pt\0BR", 5), "pt"},
        {"", ""},
        {utf16(u"ptbr\r\n"), "ptbr"},
        {utf16(u"de"), "de"},
        {utf16(u"de") + "E", "de"},                  // an odd last byte is no unit
        {utf16(std::u16string(u"d\0eDE", 5)), "d"},  // up to the NUL
        {utf16(u"\xD800"
               u"abc"),
         "\xED\xA0\x80"
         "a"},  // a lone surrogate is a character like others
        {"\xFF\xFE", ""},
        {"\xFF", "\xFF"},
    };
    for (const Case& c : cases) {
        // The length is passed along because some cases contain a NUL, where a plain C string
        // would end early.
        EXPECT_EQ(
            Bootstrapper::ProductLocaleText(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()),
            c.text)
            << c.data;
    }
    std::string locale;
    // The comparison ignores letter case, and the result is the list's spelling, not the caller's.
    EXPECT_TRUE(Bootstrapper::FindLocaleInList(Bootstrapper::kKx2Locales, Bootstrapper::kGameLocaleCount,
                                               "ptbr", locale));
    EXPECT_EQ(locale, "ptBR");
    // plPL is a kx2 locale but not a qel one, so the two lists cannot be swapped.
    EXPECT_FALSE(Bootstrapper::FindLocaleInList(Bootstrapper::kQelLocales, Bootstrapper::kGameLocaleCount,
                                                "plPL", locale));
    // All six characters count. A comparison that stopped at the NUL would take this for enUS.
    EXPECT_FALSE(Bootstrapper::FindLocaleInList(Bootstrapper::kKx2Locales, Bootstrapper::kGameLocaleCount,
                                                std::string("enUS\0x", 6), locale));
}

}  // namespace
