// The widget toolkit: hit tests, mouse dispatch over a screen, button and link states, selection groups and
// the progress bar's geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ui/Widgets.h"

namespace {

// Builds an element of the wanted kind, places it and hands ownership to the screen. The raw
// pointer is taken before the move, which empties the unique_ptr, and is good only as long as the
// screen keeps the element.
template <typename T>
T* AddTo(ui::Screen& screen, float x, float y, float w, float h, const std::string& id = "") {
    auto element = std::make_unique<T>();
    element->x = x, element->y = y, element->width = w, element->height = h, element->id = id;
    T* raw = element.get();
    screen.Add(std::move(element));
    return raw;
}

TEST(Widgets, HitTestIsHalfOpen) {
    ui::Layer layer;
    layer.x = 10, layer.y = 20, layer.width = 5, layer.height = 4;
    // The layer covers x from 10 up to but not including 15, and y from 20 up to but not including
    // 24, so adjoining elements never both claim their shared edge. Comparisons with NaN are
    // false, so the test has to ask whether the point is inside; one asking whether it is outside
    // would turn NaN into a hit.
    struct {
        float x, y;
        bool hit;
    } cases[] = {{10, 20, true},     {14.99f, 23.99f, true},     {15, 20, false},           {10, 24, false},
                 {9.99f, 21, false}, {std::nanf(""), 21, false}, {12, std::nanf(""), false}};
    for (const auto& c : cases) EXPECT_EQ(layer.HitTest(c.x, c.y), c.hit) << c.x << "," << c.y;
}

// Later elements lie on top, so the search has to prefer the last one added. The hidden button and
// the label are added last and cover everything; if either took part, it would win both presses.
TEST(Widgets, TopmostVisibleClickableTakesThePress) {
    ui::Screen screen;
    auto* below = AddTo<ui::Button>(screen, 0, 0, 50, 50);
    auto* above = AddTo<ui::Button>(screen, 10, 10, 50, 50);
    auto* hidden = AddTo<ui::Button>(screen, 0, 0, 100, 100);
    auto* label = AddTo<ui::Label>(screen, 0, 0, 100, 100);  // not clickable: never takes a press
    hidden->visible = false;
    int belowClicks = 0, aboveClicks = 0;
    // Buttons start disabled and would ignore the press, so each is enabled first, the hidden one
    // too: only its visibility may rule it out.
    for (auto* b : {below, above, hidden}) b->state = ui::Button::STATE_UP;
    below->onClick = [&](ui::Button*) { ++belowClicks; };
    above->onClick = [&](ui::Button*) { ++aboveClicks; };
    // The point 20, 20 lies in both visible buttons, while 5, 5 further down lies only in the
    // lower one, because the upper begins at 10.
    screen.OnMouseDown(20, 20);
    EXPECT_EQ(screen.captured, above);
    EXPECT_EQ(above->state, ui::Button::STATE_DOWN);
    screen.OnMouseUp(20, 20);
    EXPECT_EQ(aboveClicks, 1);
    EXPECT_EQ(belowClicks, 0);
    // The release ends the capture; otherwise the next press or move would still belong to the old
    // button.
    EXPECT_EQ(screen.captured, nullptr);
    screen.OnMouseDown(5, 5);
    screen.OnMouseUp(5, 5);
    EXPECT_EQ(belowClicks, 1);
    (void)label;
}

TEST(Widgets, ButtonPressedDraggedOutAndReleasedDoesNotClick) {
    ui::Screen screen;
    auto* button = AddTo<ui::Button>(screen, 0, 0, 20, 20);
    button->state = ui::Button::STATE_UP;
    int clicks = 0;
    button->onClick = [&](ui::Button*) { ++clicks; };
    screen.OnMouseMove(5, 5);
    EXPECT_EQ(button->state, ui::Button::STATE_HOVER);
    screen.OnMouseDown(5, 5);
    screen.OnMouseMove(50, 50);  // captured: a drag, hover not updated
    EXPECT_EQ(button->state, ui::Button::STATE_DOWN);
    screen.OnMouseUp(50, 50);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(button->state, ui::Button::STATE_HOVER);  // until the pointer moves again
    screen.OnMouseMove(50, 50);
    EXPECT_EQ(button->state, ui::Button::STATE_UP);
    // The pointer has to come back over the button first. This second round shows that the
    // abandoned press left nothing behind that blocks a later click.
    screen.OnMouseMove(5, 5);
    screen.OnMouseDown(5, 5);
    screen.OnMouseUp(5, 5);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(button->state, ui::Button::STATE_HOVER);
    // Leaving the window brings no coordinates, so the screen itself has to tell the hovered
    // button that the pointer is gone.
    screen.OnMouseLeaveWindow();
    EXPECT_EQ(button->state, ui::Button::STATE_UP);
}

// The state is left at its default, disabled. The final move away matters too: a leave handler
// that set the up state without a check would enable the button.
TEST(Widgets, DisabledButtonIgnoresTheMouse) {
    ui::Screen screen;
    auto* button = AddTo<ui::Button>(screen, 0, 0, 20, 20);
    int clicks = 0;
    button->onClick = [&](ui::Button*) { ++clicks; };
    screen.OnMouseMove(5, 5);
    screen.OnMouseDown(5, 5);
    screen.OnMouseUp(5, 5);
    screen.OnMouseMove(50, 50);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(button->state, ui::Button::STATE_DISABLED);
    EXPECT_FALSE(button->pressed);
}

TEST(Widgets, HoverMovesFromOneButtonToTheNext) {
    ui::Screen screen;
    auto* left = AddTo<ui::Button>(screen, 0, 0, 10, 10);
    auto* right = AddTo<ui::Button>(screen, 10, 0, 10, 10);
    left->state = right->state = ui::Button::STATE_UP;
    std::vector<std::string> events;
    // Logs each call and then passes it to the base class, so the button behaves as usual while
    // being watched. The event list is declared before the screen that owns these buttons and so
    // outlives them.
    struct Recording : ui::Button {
        std::vector<std::string>* events;
        std::string name;
        void OnMouseEnter(float x, float y) override {
            events->push_back(name + " enter");
            ui::Button::OnMouseEnter(x, y);
        }
        void OnMouseLeave(float x, float y) override {
            events->push_back(name + " leave");
            ui::Button::OnMouseLeave(x, y);
        }
    };
    ui::Screen recorded;
    for (const char* name : {"a", "b"}) {
        auto b = std::make_unique<Recording>();
        b->events = &events, b->name = name, b->state = ui::Button::STATE_UP;
        // The first button covers x from 0 to 10 and the second from 10 to 20, so the moves to 5
        // and 15 cross directly from one to the other with no gap between.
        b->x = name[0] == 'a' ? 0 : 10, b->width = 10, b->height = 10;
        recorded.Add(std::move(b));
    }
    recorded.OnMouseMove(5, 5);
    recorded.OnMouseMove(15, 5);
    // The old element is left before the new one is entered, and each event comes once.
    EXPECT_EQ(events, (std::vector<std::string>{"a enter", "a leave", "b enter"}));
    (void)left, (void)right;
}

TEST(Widgets, LinkStatesAndClicks) {
    ui::Screen screen;
    auto* link = AddTo<ui::Link>(screen, 0, 0, 40, 10);
    int clicks = 0;
    link->onClick = [&](ui::Link*) { ++clicks; };
    screen.OnMouseMove(5, 5);
    EXPECT_EQ(link->state, ui::Link::STATE_HOVER);
    screen.OnMouseDown(5, 5);
    EXPECT_EQ(link->state, ui::Link::STATE_DOWN);
    screen.OnMouseUp(5, 5);
    EXPECT_EQ(clicks, 1);
    // After a click the link returns to normal although the pointer is still over it, where a
    // button goes to hover; the next move brings the hover state back.
    EXPECT_EQ(link->state, ui::Link::STATE_NORMAL);
    screen.OnMouseMove(6, 5);
    EXPECT_EQ(link->state, ui::Link::STATE_HOVER);
    screen.OnMouseDown(5, 5);
    screen.OnMouseUp(100, 5);
    EXPECT_EQ(clicks, 1);

    // Without a callback the url goes to the browser opener, even an empty one.
    std::vector<std::string> opened;
    // The opener holds a reference to the local list, so it is reset before the test ends and the
    // list is gone.
    ui::UrlOpener = [&](const std::string& url) { opened.push_back(url); };
    link->onClick = nullptr;
    link->url = "https://help.example/err";
    link->OnClick();
    link->url.clear();
    link->OnClick();
    ui::UrlOpener = nullptr;
    EXPECT_EQ(opened, (std::vector<std::string>{"https://help.example/err", ""}));
}

TEST(Widgets, SelectionGroupNotifiesInOrder) {
    ui::Selector group;
    ui::RadioButton a, b;
    std::vector<std::string> events;
    a.onChange = [&](ui::Selectable* s) {
        events.push_back(std::string("a ") + (s->selected ? "on" : "off"));
    };
    b.onChange = [&](ui::Selectable* s) {
        events.push_back(std::string("b ") + (s->selected ? "on" : "off"));
    };
    group.onChange = [&](ui::Selectable* s) {
        events.push_back(std::string("group ") + (s == &a ? "a" : "b"));
    };
    a.SetSelector(&group);
    b.SetSelector(&group);
    a.OnClick();
    // Drops the events of the first selection, so that only the change from a to b is compared.
    events.clear();
    b.OnClick();
    // The newly selected member reports first, then the one it displaces. The group is told
    // afterwards, about the displaced member before the new one.
    EXPECT_EQ(events, (std::vector<std::string>{"b on", "a off", "group a", "group b"}));
    EXPECT_EQ(group.selectedMembers, (std::vector<ui::Selectable*>{&b}));
    events.clear();
    b.OnClick();  // a selected radio button stays selected
    EXPECT_TRUE(events.empty());

    ui::Checkbox box;
    int changes = 0;
    box.onChange = [&](ui::Selectable*) { ++changes; };
    // A check box without a group toggles on every click, so two clicks bring it back to
    // unselected and report two changes.
    box.OnClick();
    box.OnClick();
    EXPECT_FALSE(box.selected);
    EXPECT_EQ(changes, 2);
}

TEST(Widgets, AMemberThatJoinsSelectedTakesPartInTheRules) {
    ui::Selector group;
    ui::RadioButton a, b;
    // Both are selected while they belong to no group, so no rule applies yet. When b joins, it
    // displaces a, which stays a member but is no longer selected.
    a.SetSelected(true);
    b.SetSelected(true);
    a.SetSelector(&group);
    b.SetSelector(&group);
    EXPECT_FALSE(a.selected);
    EXPECT_TRUE(b.selected);
    EXPECT_EQ(group.members.size(), 2u);
    // With multiselect on, selecting a no longer clears b.
    group.multiselect = true;
    a.SetSelected(true);
    EXPECT_TRUE(b.selected);
}

TEST(Widgets, ListItemColoursFollowTheSelection) {
    ui::ListItem item;
    item.label = std::make_unique<ui::Label>();
    // The two colours differ in each component that is checked: red goes from 1 to 0 on selection,
    // and alpha from 1 back to 0.5 when it is cleared.
    const float normal[4] = {1, 1, 1, 0.5f}, chosen[4] = {0, 1, 0, 1};
    std::copy(normal, normal + 4, item.normalColour);
    std::copy(chosen, chosen + 4, item.selectedColour);
    item.OnClick();
    EXPECT_EQ(item.label->colour[0], 0);
    item.SetSelected(false);
    EXPECT_EQ(item.label->colour[3], 0.5f);
}

// Before the call the image and label positions are relative to the element; afterwards they are
// absolute. The width reaches to the further right edge, max(0 + 20, 27 + 95) = 122, and the label
// moves to 30 + 27 = 57.
TEST(Widgets, FitBoundsEnclosesImageAndLabel) {
    ui::RadioButton r;
    r.x = 30, r.y = 75;
    std::copy_n((const float[]){0, 0, 20, 20}, 4, r.imageBounds);
    r.label = std::make_unique<ui::Label>();
    r.label->x = 27, r.label->width = 95, r.label->height = 20;
    r.FitBounds();
    EXPECT_EQ(r.width, 122);
    EXPECT_EQ(r.height, 20);
    EXPECT_EQ(r.imageBounds[0], 30);
    EXPECT_EQ(r.label->x, 57);
}

// Solid images: the empty bar blue, the full bar red, the lead green (all opaque).
std::unique_ptr<platform::Surface> Solid(int w, int h, const char* bgra) {
    auto s = platform::Surface::Create(w, h, 32, true);
    // The colour strings contain zero bytes, so exactly four bytes are copied and no string length
    // is used.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::memcpy(s->Row(y) + x * 4, bgra, 4);
    return s;
}

TEST(Widgets, ProgressGeometry) {
    auto empty = Solid(362, 22, "\xFF\x00\x00\xFF"), full = Solid(362, 22, "\x00\x00\xFF\xFF");
    auto lead = Solid(60, 28, "\x00\xFF\x00\xFF");
    ui::Progress bar;
    bar.x = 23, bar.y = 58, bar.width = 362, bar.height = 22;
    // The fill is cut at range offset plus fraction times range width: 6 + 350 * 0.5 = 181, and 6
    // + 350 = 356 at 1. At 0.5 the lead runs from 181 - 51 = 130 to 190, counted from the bar's
    // left edge at 23.
    const float range[4] = {6, 6, 350, 10}, leadBox[4] = {-51, -9, 60, 28};
    std::copy(range, range + 4, bar.barRange);
    std::copy(leadBox, leadBox + 4, bar.leadBox);
    // The bar gets plain pointers; the surfaces stay owned by the locals above, which outlive it.
    bar.emptyImage = empty.get(), bar.fullImage = full.get(), bar.leadImage = lead.get();
    struct Case {
        double percent;
        int redEnd;    // first column after the red part (23 + cut)
        int greenEnd;  // first column after the lead, or -1 without one
    } cases[] = {{0, 23, -1}, {0.5, 23 + 181, 23 + 181 - 51 + 60}, {1, 23 + 356, -1}, {1.5, 23 + 362, -1}};
    // The first and last cases are the limits. At 0 not even the 6 columns before the range turn
    // red, and at 1.5 the computed cut of 6 + 525 = 531 is held to the image's width of 362. Only
    // 0.5 draws a lead.
    for (const Case& c : cases) {
        auto window = platform::Surface::Create(420, 100, 32, false);
        platform::DeviceContext dc(window.get());
        bar.percent = c.percent;
        bar.Draw(dc);
        // Row 60 lies in the bar and, for the lead (y 58 - 9 + 6 = 55 .. 83), in the lead too.
        const uint8_t* row = window->Row(60);
        int redEnd = 23, greenEnd = -1;
        // Each end is the last matching column plus one, and keeps its starting value if no column
        // matches.
        for (int x = 0; x < 420; ++x) {
            const uint8_t* p = row + x * 4;
            if (p[2] == 255 && p[1] == 0) redEnd = x + 1;
            if (p[1] == 255) greenEnd = x + 1;
        }
        // With a lead, the green covers the end of the red part, so the cut cannot be read from
        // the pixels and only the lead's end is compared.
        if (c.greenEnd == -1) {
            EXPECT_EQ(redEnd, c.redEnd) << c.percent;
        }
        EXPECT_EQ(greenEnd, c.greenEnd) << c.percent;
        // The bar starts at column 23, so column 22 must still be fully transparent.
        EXPECT_EQ(row[22 * 4 + 3], 0) << "nothing left of the bar";
    }
}

}  // namespace
