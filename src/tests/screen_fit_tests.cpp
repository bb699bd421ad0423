// Every built-in screen in every display language, drawn off-screen: each text, at the size and in the face
// the screen gives it, fits its widget; each widget and each image it draws fits the window and the widget.
// Set VORN_SCREEN_FRAMES to a folder to keep one PNG per screen and locale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "GuiController.h"
#include "StringTable.h"
#include "ui/Rendering.h"
#include "ui/ScreenLoader.h"
#include "ui/Widgets.h"

namespace {

using namespace Bootstrapper;

// Room kept free between a button's text and the button's rounded ends.
constexpr float kButtonTextInset = 6;

// Each name goes to LoadScreen, to RunTimeTexts and into the frame's file name. A screen that is
// not listed here is not checked.
const char* const kScreens[] = {"bootstrap", "splash", "install", "error", "language"};

// Values of the kind the program fills the placeholders with.
const ErrorDetails kDetails = {
    {"directory", "/home/player/.local/share/Quillmar/Lumenhall"},
    {"file", "/home/player/.local/share/Quillmar/Lumenhall/Lumenhall.exe"},
    {"filename", "/home/player/.local/share/Quillmar/Lumenhall/Lumenhall.exe"},
    {"game_name", "Thornvale"},
    {"error_message", "Thornvale Disc 1"},
    {"current_spec", "Windows Vista"},
    {"min_spec", "Windows 7 64-bit"},
    {"message", "Failed to fetch Build config - 0123456789abcdef0123456789abcdef"}};

// The texts the controller puts into a screen's elements at run time, by element id.
std::map<std::string, std::vector<std::string>> RunTimeTexts(const std::string& screen) {
    // The lookups happen on each call, in the locale selected at that moment, so the result must
    // be built again after a change of locale.
    std::vector<std::string> status = {LookupString("Initializing"), LookupString("Close_Waiting"),
                                       LookupString("Updating_Wait")};
    // ZONE_DONE itself is included. A zone without a status has an empty key, which the test of
    // its first character skips.
    for (int32_t zone = 0; zone <= ZONE_DONE; ++zone)
        if (*ZoneStatusKey(zone)) status.push_back(LookupString(ZoneStatusKey(zone)));
    if (screen == "bootstrap") {
        for (std::string& text : status) text += "...";  // the longest the dot animation makes it
        return {{"bootstrap_text", status}};
    }
    if (screen == "splash") {
        // Byte counts of twelve and thirteen digits fill both placeholders of the space line, so
        // that it is measured with long amounts.
        const std::string big = FormatByteSize(888'888'888'888), bigger = FormatByteSize(8'888'888'888'888);
        return {{"vorn_install_location",
                 {"/home/player/.local/share/Games/Quillmar Collection/Thornvale Deluxe Edition/Thornvale"}},
                {"vorn_install_space",
                 {FormatLocalizedText(LookupString("Install_Space_Requirements"), big, bigger)}},
                {"install_form_error",
                 {LookupString("Notice_InvalidInstallFolder"), LookupString("Notice_InsufficientSpace"),
                  LookupString("Notice_InvalidFolderName")}},
                {"uninstall_instructions_description", {LookupString("Uninstall_Description_Win")}}};
    }
    // The zone texts are used here as they are; the dots are added for the bootstrap screen only.
    if (screen == "install")
        return {
            {"install_progress_text",
             {FormatLocalizedText(LookupString("Installing_App"), 100), LookupString("Launching_Client")}},
            {"install_zone_text", status}};
    if (screen == "error") {
        // One label shows all of these messages in turn, so each has to fit on its own. The values
        // in kDetails are passed along so that long paths and names count towards the size.
        std::vector<std::string> messages;
        for (uint32_t code : kBtsCodesWithText) messages.push_back(GetBtsErrorMessage(code, kDetails));
        for (uint32_t code : kAgtCodesWithText) messages.push_back(GetAgentErrorMessage(code, kDetails));
        messages.push_back(GetAgentErrorMessage(2600, kDetails));  // a code without a text
        return {{"error_text", messages},
                {"error_link", {LookupString("Error_Link_Label") + ": " + FormatAgentErrorCode(2600)}}};
    }
    // A screen without an entry, such as "language", is measured with the texts its elements
    // already hold.
    return {};
}

// Holds the measuring and checking helpers and collects what they find. The checks add a line to
// m_problems instead of failing at once, so a single run lists the misfits of all screens and
// locales.
class ScreenFit : public ::testing::Test {
protected:
    // The font has to be registered before anything is measured, since the sizes depend on it. A
    // failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(ui::RegisterEmbeddedFont());
        BindToolkitToProgram();
        InitErrorTables();
    }
    // The selected locale outlives the test, so it is set back to enUS for the tests that follow.
    // The default face is updated after that, in the same order as in the test body.
    void TearDown() override {
        FreeErrorTables();
        SetStringTableLocale("enUS");
        ui::UpdateDefaultFontFace();
    }

    // The width and height the text takes when drawn as the widget draws it into a box of that width.
    static platform::Rect Measure(const std::string& text, const std::string& face, float size,
                                  const std::vector<bool>& layout, float width) {
        // DT_CALCRECT makes the call compute the rectangle without drawing, and DT_WORDBREAK wraps
        // the text at the given width. The box is 1 << 20 high, so height never limits the result.
        // As it starts at 0, 0, its right and bottom edges are the width and height needed. A
        // fractional width is cut first: 120.7 wraps at 120.
        platform::DeviceContext dc;
        dc.SelectFont(ui::GetFont(face.c_str(), size));
        platform::Rect box{0, 0, static_cast<int>(width), 1 << 20};
        platform::DrawText(dc, ui::Utf16Of(text.c_str()), &box,
                           ui::GetTextLayoutFlags(platform::DT_CALCRECT | platform::DT_WORDBREAK, layout));
        return box;
    }

    // m_where must already name the locale, screen and element, or the message is put down to the
    // element checked before.
    void Fail(const std::string& what) { m_problems << "\n  " << m_where << what; }

    void CheckInside(const char* what, float x, float y, float w, float h, float left, float top, float right,
                     float bottom) {
        // Touching an edge is allowed: in a window 800 wide, a widget at x 600 may be 200 wide,
        // but 201 is reported.
        if (x < left || y < top || x + w > right || y + h > bottom) {
            std::ostringstream out;
            out << what << " (" << x << ", " << y << ", " << w << ", " << h << ") leaves (" << left << ", "
                << top << ") - (" << right << ", " << bottom << ")";
            Fail(out.str());
        }
    }

    // An image is drawn from its top-left corner at the widget's size: a larger one is cut, a smaller one
    // not drawn at all.
    void CheckImage(const char* what, ui::ImageHandle image, float w, float h) {
        // A widget without this image has nothing to compare, which lets callers pass optional
        // images unchecked.
        if (image == nullptr) return;
        // The size has to match exactly once the widget's fraction is cut, so a widget 120.5 wide
        // takes an image of 120 pixels.
        if (image->width != static_cast<int>(w) || image->height != static_cast<int>(h)) {
            std::ostringstream out;
            out << what << " is " << image->width << " x " << image->height << " in a widget of " << w
                << " x " << h;
            Fail(out.str());
        }
    }

    void CheckText(const std::string& text, const std::string& face, float size,
                   const std::vector<bool>& layout, float width, float height) {
        // An empty text takes no room, whatever the box.
        if (text.empty()) return;
        const platform::Rect need = Measure(text, face, size, layout, width);
        // Both directions matter: wrapping normally keeps the width in bounds and makes the text
        // higher, but a single word that cannot be wrapped may still be wider than the box.
        if (need.right > width || need.bottom > height) {
            std::ostringstream out;
            out << "\"" << text << "\" needs " << need.right << " x " << need.bottom << " of " << width
                << " x " << height;
            Fail(out.str());
        }
    }

    // The width is passed separately because an icon may take part of the label's own width; the
    // height is always the label's full one.
    void CheckLabel(const ui::Label& label, float textWidth) {
        CheckText(label.text, label.faceInUse, label.size, label.layout, textWidth, label.height);
    }

    // Checks the widget against the window, then its images and texts by its kind. The texts are
    // those the program may put in at run time, or none. The element is changed along the way: it
    // keeps one of the texts tried, which is what the frame drawn later shows.
    void CheckElement(ui::Layer& element, float windowWidth, float windowHeight,
                      const std::vector<std::string>& texts) {
        CheckInside("the widget", element.x, element.y, element.width, element.height, 0, 0, windowWidth,
                    windowHeight);
        std::vector<std::string> shown = texts;
        // Without run-time texts, a label is judged by the text it already has, so shown is never
        // empty for a label.
        if (auto* label = dynamic_cast<ui::Label*>(&element); label && shown.empty()) shown = {label->text};
        // Status and Link are labels too, so they have to be tried before the plain Label branch,
        // which would otherwise take them and ignore their icons. With an icon 16 wide, 20 is
        // taken off the width left for the text.
        if (auto* status = dynamic_cast<ui::Status*>(&element)) {
            // The alternate look draws its icon in front of the text.
            const float inset = status->icon != nullptr ? status->iconBox[2] + 4 : 0;
            CheckImage("its icon", status->icon, status->iconBox[2], status->iconBox[3]);
            for (const std::string& text : shown) {
                status->text = text;
                CheckLabel(*status, status->width - inset);
            }
        } else if (auto* link = dynamic_cast<ui::Link*>(&element)) {
            CheckImage("its icon", link->icon, link->iconBox[2], link->iconBox[3]);
            // The text begins at the icon's right edge, so the icon's offset counts as well: an
            // offset of 2 and a width of 16 leave the link's width less 18.
            const float icon = link->icon != nullptr ? link->iconBox[0] + link->iconBox[2] : 0;
            for (const std::string& text : shown) {
                link->text = text;
                CheckLabel(*link, link->width - icon);
            }
        } else if (auto* label = dynamic_cast<ui::Label*>(&element)) {
            // The frame shows the tallest of them.
            std::string tallest;
            // Starting below zero means that the first text is always taken, even one of no
            // height.
            int most = -1;
            for (const std::string& text : shown) {
                label->text = text;
                CheckLabel(*label, label->width);
                const int height =
                    Measure(text, label->faceInUse, label->size, label->layout, label->width).bottom;
                // With equal heights the earlier text wins, as only a greater height replaces it.
                if (height > most) most = height, tallest = text;
            }
            // The loop left the last text in the label, so the tallest one is put back for
            // drawing.
            label->text = tallest;
        } else if (auto* button = dynamic_cast<ui::Button*>(&element)) {
            // Each state's image is compared with the same widget size, so a button keeps its size
            // when its state changes.
            CheckImage("its up image", button->imageUp, button->width, button->height);
            CheckImage("its down image", button->imageDown, button->width, button->height);
            CheckImage("its hover image", button->imageHover, button->width, button->height);
            CheckImage("its disabled image", button->imageDisabled, button->width, button->height);
            // The inset is taken off both ends: a button 120 wide leaves 108 for its text. The
            // height is not reduced.
            CheckText(button->text, button->faceInUse, button->size, {true, true, true},
                      button->width - 2 * kButtonTextInset, button->height);
        } else if (auto* image = dynamic_cast<ui::Image*>(&element)) {
            CheckImage("its image", image->image, image->width, image->height);
        } else if (auto* bar = dynamic_cast<ui::Progress*>(&element)) {
            CheckImage("its empty bar", bar->emptyImage, bar->width, bar->height);
            CheckImage("its full bar", bar->fullImage, bar->width, bar->height);
        } else if (auto* selectable = dynamic_cast<ui::Selectable*>(&element)) {
            // Elements 2 and 3 are the width and height of the box. The mark is held to the same
            // size as the box it is drawn over.
            const float* box = selectable->imageBounds;
            CheckImage("its box", selectable->backgroundImage, box[2], box[3]);
            CheckImage("its mark", selectable->selectedImage, box[2], box[3]);
            // The label is optional. Its position is in window coordinates, like that of the
            // selectable, so the two are compared directly. It is measured with its own text, not
            // with the run-time texts.
            if (ui::Label* label = selectable->label.get()) {
                CheckInside("its label", label->x, label->y, label->width, label->height, selectable->x,
                            selectable->y, selectable->x + selectable->width,
                            selectable->y + selectable->height);
                CheckLabel(*label, label->width);
            }
        }
    }

    // Prefix for the next problem, set by the test before each element.
    std::string m_where;
    std::ostringstream m_problems;
};

TEST_F(ScreenFit, EveryScreenFitsItsWindowInEveryLocale) {
    const char* frames = std::getenv("VORN_SCREEN_FRAMES");
    // Missing parent folders are created too, and a folder that already exists is no error.
    if (frames) std::filesystem::create_directories(frames);
    const std::vector<std::string> locales = GetStringTable().GetLocaleNames();
    // The count is fixed so that a locale which is lost or added fails here instead of silently
    // changing what is covered.
    ASSERT_EQ(locales.size(), 15u);
    for (const std::string& locale : locales) {
        // The string table, the error texts and the default face each have to follow the locale
        // before a screen is loaded. If one were left out, texts of one language would be measured
        // with the texts or face of another.
        SetStringTableLocale(locale.c_str());
        SelectErrorLocale(locale);
        ui::UpdateDefaultFontFace();
        for (const char* name : kScreens) {
            std::unique_ptr<ui::Screen> screen = ui::LoadScreen(name);
            // The next line takes the first element, which an empty list does not have.
            ASSERT_FALSE(screen->elements.empty()) << name;
            // The first element stands for the window: its size bounds the other widgets and sets
            // the size of the surface.
            const ui::Layer& background = *screen->elements.front();
            const std::map<std::string, std::vector<std::string>> texts = RunTimeTexts(name);
            for (auto& element : screen->elements) {
                // This comes before the check, because CheckElement puts the run-time texts in and
                // leaves one of them for drawing.
                element->RefreshText();
                // Elements without an id are named by their action, so that a problem can still be
                // traced to its widget.
                m_where =
                    locale + " " + name + " " + (element->id.empty() ? element->action : element->id) + ": ";
                auto found = texts.find(element->id);
                CheckElement(*element, background.width, background.height,
                             found != texts.end() ? found->second : std::vector<std::string>());
            }

            // Drawing starts once all elements are checked and hold their final texts. It runs
            // without a frames folder as well, so the drawing code is exercised either way.
            auto surface = platform::Surface::Create(static_cast<int>(background.width),
                                                     static_cast<int>(background.height), 32, true);
            ASSERT_TRUE(surface);
            platform::DeviceContext dc(surface.get());
            // Hidden elements are left out of the picture, though they were checked above like the
            // others.
            for (auto& element : screen->elements)
                if (element->visible) element->Draw(dc);
            if (frames) {
                EXPECT_TRUE(
                    platform::SavePng(*surface, std::string(frames) + "/" + name + "-" + locale + ".png"));
            }
        }
    }
    // The collected text is compared with an empty one, so a failure prints the whole list of
    // misfits.
    EXPECT_EQ(m_problems.str(), "");
}

}  // namespace
