/*
 * Checks how a failure code becomes what the user sees: the code text, the message with its
 * details filled in, and the address of the error page, and how exceptions carry the code there.
 * The message tests share process-wide tables, so the ErrorMessages fixture sets the string
 * table's locale, then loads the tables, which take their first language from it, and frees them
 * again. The tests that walk whole tables read the ERRORS resources into an ErrorMessageTable of
 * their own. They compare it with the arrays of named codes, so a code added on one side alone
 * fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "StringTable.h"
#include "platform/resource.h"

namespace {

using Bootstrapper::ErrorDetails;

// Goes through the type's operator<<, so the exception tests compare the streamed form.
template <typename T>
std::string Text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The number is padded to eight uppercase hex digits, which hold any uint32_t: 2600 is 0xA28 and
// gives 00000A28, while 4294967295 fills all eight. It has to be formatted as unsigned for that
// last case.
TEST(FormatErrorCode, PlatformCategoryAndEightHexDigits) {
    struct Case {
        const char* category;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"BTS", 0, "QMRVRNBTS00000000"},           {"BTS", 10, "QMRVRNBTS0000000A"},
        {"BTS", 1000, "QMRVRNBTS000003E8"},        {"AGT", 2600, "QMRVRNAGT00000A28"},
        {"AGT", 4294967295u, "QMRVRNAGTFFFFFFFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(Bootstrapper::FormatErrorCode(c.category, c.code), c.text);
    // The two shortcuts supply the category themselves, BTS here and AGT for the Agent.
    EXPECT_EQ(Bootstrapper::FormatBtsErrorCode(15), "QMRVRNBTS0000000F");
    EXPECT_EQ(Bootstrapper::FormatAgentErrorCode(2501), "QMRVRNAGT000009C5");
}

// Three forms count as a placeholder for a key: {key}, {key:bytes} and {key:bps}. A different
// suffix such as {size:kb} stays as it is. The scan goes on behind an inserted value, so a value
// that contains its own placeholder cannot cause an endless loop.
TEST(ReplacePlaceholder, FillsBracesAndUnitSuffixesButNeverAValue) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;
        const char* result;
    } cases[] = {
        {"size {size}", "size", "10", "size 10"},
        {"size {size:bytes}", "size", "10", "size 10"},
        {"rate {size:bps}", "size", "10", "rate 10"},
        {"size {size:kb}", "size", "10", "size {size:kb}"},
        {"{a}{a} and {a}", "a", "x", "xx and x"},
        {"{a}", "a", "{a}", "{a}"},  // the value holds its own placeholder: not replaced again
        {"{a}{a}", "a", "{a}{a}", "{a}{a}{a}{a}"},
        {"{ab} {a}", "a", "1", "{ab} 1"},    // another key that begins like this one
        {"end {a", "a", "1", "end {a"},      // the pattern at the very end
        {"{a:bytes", "a", "1", "{a:bytes"},  // the suffix without its brace
        {"{a}", "a", "", ""},
        {"none", "a", "1", "none"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        // The result is true even when nothing was replaced, as with "none", so it does not tell
        // whether the key occurred.
        EXPECT_TRUE(Bootstrapper::ReplacePlaceholder(text, c.key, c.value));
        EXPECT_EQ(text, c.result) << c.text;
    }

    // Details fill in ascending order of their keys: a first, so b's pass also fills the "{b}" of a's value.
    std::string text = "{a} {b}";
    // Although b is listed first, a's pass runs first and turns "{a} {b}" into "{b} {b}". Then b's
    // pass makes it "{a} {a}", and a is not visited again.
    EXPECT_TRUE(Bootstrapper::SubstituteDetails(text, {{"b", "{a}"}, {"a", "{b}"}}));
    EXPECT_EQ(text, "{a} {a}");
}

TEST(ExceptionText, KeepsItsFormExactly) {
    Bootstrapper::BootstrapperException bts(15, {{"directory", "C:\\x"}});
    EXPECT_EQ(Text(bts), "BootstrapperException(code=QMRVRNBTS0000000F, details={directory=C:\\x}");
    // what() shows neither code nor details here; the streamed form is the one that identifies the
    // failure.
    EXPECT_STREQ(bts.what(), "Unknown exception");

    // An Agent failure keeps the general code 1000 in m_code and the Agent's own number in
    // m_agentCode. The latter decides the printed text: 2421 is 0x975, under AGT. Details print in
    // key order, so a comes before game_name.
    Bootstrapper::AgentException agent(2421, {{"game_name", "Thornvale"}, {"a", "1"}});
    EXPECT_EQ(agent.m_code, 1000u);
    EXPECT_EQ(agent.m_agentCode, 2421u);
    EXPECT_FALSE(agent.m_native);
    EXPECT_EQ(Text(agent), "AgentException(code=QMRVRNAGT00000975, details={a=1,game_name=Thornvale}");

    // Code 1000 without an Agent code is a BTS failure.
    EXPECT_EQ(Text(Bootstrapper::BootstrapperException(1000, {})),
              "BootstrapperException(code=QMRVRNBTS000003E8, details={}");

    // A native failure has a fixed code and no details; m_native is what sets it apart from the
    // Agent exception above.
    Bootstrapper::NativeException native;
    EXPECT_EQ(native.m_code, 16u);
    EXPECT_TRUE(native.m_native);
    EXPECT_TRUE(native.m_details.empty());

    // Caught by reference and kept as a copy.
    try {
        throw Bootstrapper::AgentException(2602, {{"filename", "x.exe"}});
    } catch (const Bootstrapper::BootstrapperException& e) {
        // Copying into the base type drops the derived part of the AgentException. The Agent code
        // and the details survive because they are members of the base class.
        Bootstrapper::BootstrapperException kept = e;
        EXPECT_EQ(kept.m_agentCode, 2602u);
        EXPECT_EQ(kept.m_details.at("filename"), "x.exe");
    }
}

// The locale and the already formatted code go into the path unchanged. The expected text is built
// from g_redirectServiceHost, so a change of host does not break the test.
TEST(FormatErrorPageUrl, LocaleAndCodeTextInThePath) {
    const std::string url = Bootstrapper::FormatErrorPageUrl("enUS", "QMRVRNBTS0000000A");
    EXPECT_EQ(url,
              "http://" + Bootstrapper::g_redirectServiceHost + "/App/enUS/setup/error/QMRVRNBTS0000000A");
}

// The built-in tables, loaded in enUS and freed after each test.
class ErrorMessages : public ::testing::Test {
protected:
    void SetUp() override {
        Bootstrapper::SetStringTableLocale("enUS");
        Bootstrapper::InitErrorTables();
    }
    void TearDown() override { Bootstrapper::FreeErrorTables(); }
};

TEST_F(ErrorMessages, FillTheirPlaceholdersFromTheDetails) {
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(15, {{"directory", "C:\\x"}}),
              "Something went wrong while trying to create a directory (\"C:\\x\"). Please ensure you have "
              "permission to create the directory and try again.");
    // A detail the caller does not supply leaves its placeholder visible in the message instead of
    // an empty gap.
    EXPECT_EQ(
        Bootstrapper::GetBtsErrorMessage(15, {}),
        "Something went wrong while trying to create a directory (\"{directory}\"). Please ensure you have "
        "permission to create the directory and try again.");
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(2000, {{"message", "Disk on fire"}}),
              "Whoops! Looks like something broke. Disk on fire");
    EXPECT_EQ(Bootstrapper::GetAgentErrorMessage(3001, {{"game_name", "Thornvale"}}),
              "Decryption key for Thornvale is missing. Please uninstall and reinstall.");
    // The \n of these texts are two characters, not line breaks.
    EXPECT_EQ(
        Bootstrapper::GetAgentErrorMessage(
            2512, {{"game_name", "Thornvale"}, {"current_spec", "2 GB"}, {"min_spec", "4 GB"}}),
        "Your system memory (RAM) doesn't meet the minimum recommended specs for Thornvale. It probably "
        "won't run very well. Don't say we didn't warn you!\\n\\nYour RAM: 2 GB\\nMinimum: 4 GB");
}

// The fallback puts the requested code, in decimal, into the text of 1001. It overrides an
// error_code detail from the caller: code 5 with "ignored" ends in 5.
TEST_F(ErrorMessages, CodesWithoutATextFallBackTo1001) {
    const std::string generic = "Whoops! Looks like something broke. Error Code: ";
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(5, {{"error_code", "ignored"}}), generic + "5");
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(1000, {}), generic + "1000");
    EXPECT_EQ(Bootstrapper::GetAgentErrorMessage(2600, {{"error_code", "ignored"}}), generic + "2600");
    // Asked for directly, 1001 is an ordinary text, so here the caller's error_code is used.
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(1001, {{"error_code", "7"}}), generic + "7");
}

TEST_F(ErrorMessages, FollowTheDisplayLanguage) {
    // One call switches both tables: the BTS and the AGT message that follow are French.
    Bootstrapper::SelectErrorLocale("frFR");
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(1001, {{"error_code", "7"}}),
              "Oups ! Quelque chose s’est mal passé. Code d’erreur : 7");
    EXPECT_EQ(Bootstrapper::GetAgentErrorMessage(700, {}),
              "Oups ! Quelque chose s’est mal passé. Réessayez.");
    // A locale the tables lack keeps the language they had.
    Bootstrapper::SelectErrorLocale("xxYY");
    EXPECT_EQ(Bootstrapper::GetAgentErrorMessage(700, {}),
              "Oups ! Quelque chose s’est mal passé. Réessayez.");
    // Unlike xxYY, ptPT does change the language: the text is Portuguese, not the French selected
    // before.
    Bootstrapper::SelectErrorLocale("ptPT");
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(12, {}),
              "Seu disco rígido está cheio! Libere algum espaço e tente novamente.");

    // The tables start in the string table's current locale.
    Bootstrapper::FreeErrorTables();
    Bootstrapper::SetStringTableLocale("deDE");
    Bootstrapper::InitErrorTables();
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(12, {}),
              "Deine Festplatte ist voll! Bitte schaffe etwas Platz und versuche es erneut.");
    // The string table's locale outlives the fixture, whose TearDown frees only the error tables.
    // The checks above are EXPECTs, which do not end the test, so this also runs after a mismatch.
    Bootstrapper::SetStringTableLocale("enUS");
}

// Every code of both tables, the ones the program can end with among them, has a translated text in each of
// the display languages, with the placeholders of its English text.
TEST_F(ErrorMessages, EveryCodeIsTranslatedIntoEveryLocaleWithItsPlaceholders) {
    const struct {
        const char* category;
        const uint32_t* codes;
        size_t count;
    } tables[] = {{"BTS", Bootstrapper::kBtsCodesWithText, std::size(Bootstrapper::kBtsCodesWithText)},
                  {"AGT", Bootstrapper::kAgtCodesWithText, std::size(Bootstrapper::kAgtCodesWithText)}};
    // Collects the placeholders without their order, since a translation may move them. A multiset
    // also counts repeats, so a text that uses one twice must do so in each language.
    auto placeholders = [](const std::string& text) {
        std::multiset<std::string> found;
        for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
            // A name consists of lower-case letters and underscores, has at least one character
            // and must end at a closing brace. For "{game_name}" open is 0 and close is 10, so 11
            // characters are taken.
            const size_t close = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", open + 1);
            if (close != std::string::npos && close > open + 1 && text[close] == '}')
                found.insert(text.substr(open, close - open + 1));
        }
        return found;
    };
    const std::vector<std::string>& locales = Bootstrapper::GetStringTable().GetLocaleNames();
    // Guards the loops below, which would pass without checking anything if the list were empty.
    ASSERT_EQ(locales.size(), 15u);
    for (const auto& table : tables) {
        uint32_t size = 0;
        const void* blob =
            platform::LoadResourceData(platform::ProgramModule(), table.category, "ERRORS", &size);
        ASSERT_NE(blob, nullptr) << table.category;
        Bootstrapper::ErrorMessageTable messages(static_cast<const uint8_t*>(blob), size);
        for (size_t i = 0; i < table.count; ++i) {
            const uint32_t code = table.codes[i];
            // Selected anew for each code, because the inner loop leaves the table in the last
            // locale of the list.
            ASSERT_TRUE(messages.SelectLocale("enUS"));
            // This pointer is used while other locales are selected, so a text has to stay valid
            // across SelectLocale.
            const char* english = messages.GetText(code);
            ASSERT_NE(english, nullptr) << table.category << " " << code;
            for (const std::string& locale : locales) {
                ASSERT_TRUE(messages.SelectLocale(locale.c_str())) << locale;
                const char* text = messages.GetText(code);
                ASSERT_NE(text, nullptr) << table.category << " " << code << " " << locale;
                EXPECT_EQ(placeholders(text), placeholders(english))
                    << table.category << " " << code << " " << locale << ": " << text;
                // Locales that begin with "en" may share the English text. In any other, an
                // identical text counts as untranslated.
                if (locale.compare(0, 2, "en") != 0) {
                    EXPECT_STRNE(text, english)
                        << table.category << " " << code << " is English in " << locale;
                }
            }
        }
    }
}

// The named codes and the built-in tables agree both ways: every code named as having a text has one, every
// text is a named code, and a code named as having none has none (it is shown through the fallback).
TEST(FailureCodeNames, EveryNamedCodeHasItsTextAndEveryTextItsName) {
    const struct {
        const char* category;
        std::vector<uint32_t> withText, withoutText;
    } tables[] = {
        {"BTS",
         {std::begin(Bootstrapper::kBtsCodesWithText), std::end(Bootstrapper::kBtsCodesWithText)},
         {std::begin(Bootstrapper::kBtsCodesWithoutText), std::end(Bootstrapper::kBtsCodesWithoutText)}},
        {"AGT",
         {std::begin(Bootstrapper::kAgtCodesWithText), std::end(Bootstrapper::kAgtCodesWithText)},
         {std::begin(Bootstrapper::kAgtCodesWithoutText), std::end(Bootstrapper::kAgtCodesWithoutText)}}};
    for (const auto& table : tables) {
        uint32_t size = 0;
        const void* blob =
            platform::LoadResourceData(platform::ProgramModule(), table.category, "ERRORS", &size);
        ASSERT_NE(blob, nullptr) << table.category;
        const Bootstrapper::ErrorMessageTable messages(static_cast<const uint8_t*>(blob), size);
        std::vector<uint32_t> named = table.withText;
        // Sorting puts duplicates next to each other, the only place adjacent_find looks: 12, 700,
        // 12 becomes 12, 12, 700.
        std::sort(named.begin(), named.end());
        EXPECT_EQ(std::adjacent_find(named.begin(), named.end()), named.end()) << table.category << " twice";
        // Compares as whole vectors, so GetIds has to return its codes in ascending order, each
        // once.
        EXPECT_EQ(messages.GetIds(), named) << table.category;
        for (uint32_t code : table.withoutText)
            EXPECT_EQ(messages.GetText(code), nullptr) << table.category << " " << code;
    }
}

// With no tables loaded there is no fallback text either, so messages come back empty. Formatting
// a code needs no table and still works.
TEST(ErrorMessagesWithoutTables, AreEmpty) {
    // Also runs when a fixture has already freed the tables, so freeing twice must do no harm.
    Bootstrapper::FreeErrorTables();
    EXPECT_EQ(Bootstrapper::GetBtsErrorMessage(12, {}), "");
    EXPECT_EQ(Bootstrapper::GetAgentErrorMessage(700, {}), "");
    EXPECT_EQ(Bootstrapper::FormatBtsErrorCode(12), "QMRVRNBTS0000000C");
}

}  // namespace
