// The retained-mode widget toolkit of the window: a flat list of rectangular elements per screen, each able
// to draw itself, answer a hit test and react to the mouse. Screens are built from JSON descriptions
// (ScreenLoader.h); the window feeds the mouse to the current screen and draws its elements in list order.
//
// Everything here belongs to the UI thread; there are no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/elements.h"
#include "ui/Rendering.h"

namespace ui {

// Coordinates are float pixels of the window's client area, origin top-left. A rectangle is x, y, width,
// height; a colour red, green, blue, alpha from 0 to 1. Images belong to the image cache.
class Layer {
public:
    float x = 0, y = 0, width = 0, height = 0;
    bool visible = true;
    std::string id;
    std::string action;
    bool pressed = false;
    bool hovered = false;

    virtual ~Layer() = default;
    // Left and top edges inside, right and bottom edges outside; NaN never hits.
    virtual bool HitTest(float px, float py);
    virtual void Draw(platform::DeviceContext& dc);
    virtual void RefreshText();
    virtual bool IsClickable();
    virtual void OnClick();
    virtual void OnMouseDown(float px, float py);
    // Clicks when released inside while pressed; pressed is cleared in every case.
    virtual void OnMouseUp(float px, float py);
    virtual void OnMouseDrag(float px, float py);
    virtual void OnMouseEnter(float px, float py);
    virtual void OnMouseLeave(float px, float py);
    virtual bool IsHoverable();
    // Mirrors the element inside a surface of the given height.
    virtual void FlipVertical(int surfaceHeight);
};

class Label : public Layer {
public:
    std::string textKey;  // a literal or a key in braces such as "{Btn_Close}"
    std::string text;     // what is drawn, UTF-8
    float colour[4] = {1, 1, 1, 1};
    std::string faceName;
    std::string faceInUse;
    float size = 13;
    std::vector<bool> layout;

    void Draw(platform::DeviceContext& dc) override;
    void RefreshText() override;
    bool IsClickable() override { return false; }
};

// A label with an alternate look: another colour and an icon before the text.
class Status : public Label {
public:
    bool alternate = false;
    ImageHandle icon = nullptr;
    float alternateColour[4] = {1, 0, 0, 1};
    float iconBox[4] = {0, 0, 0, 0};  // only y, width and height are used

    void Draw(platform::DeviceContext& dc) override;
};

class Link : public Label {
public:
    enum : int32_t { STATE_NORMAL = 1, STATE_DOWN = 2, STATE_HOVER = 4 };
    float hoverColour[4] = {1, 1, 1, 1};
    float downColour[4] = {1, 1, 1, 1};
    float visitedColour[4] = {1, 1, 1, 1};
    int32_t state = STATE_NORMAL;
    bool visited = false;
    std::function<void(Link*)> onClick;
    ImageHandle icon = nullptr;
    float iconBox[4] = {0, 0, 0, 0};
    std::string urlKey;
    std::string url;

    void Draw(platform::DeviceContext& dc) override;
    void RefreshText() override;
    bool IsClickable() override { return true; }
    void OnClick() override;
    void OnMouseDown(float px, float py) override;
    void OnMouseUp(float px, float py) override;
    void OnMouseEnter(float px, float py) override;
    void OnMouseLeave(float px, float py) override;
    bool IsHoverable() override { return true; }
    void FlipVertical(int surfaceHeight) override;
};

class Image : public Layer {
public:
    ImageHandle image = nullptr;

    void Draw(platform::DeviceContext& dc) override;
    bool IsClickable() override { return false; }
};

// The window background and its drag area.
class Frame : public Image {
public:
    float box[4] = {0, 0, 0, 0};  // the part that can be grabbed, in window coordinates
    std::function<void(float, float)> onDrag;

    bool HitTest(float px, float py) override;
    bool IsClickable() override { return true; }
    void OnMouseDrag(float px, float py) override;
};

class Button : public Layer {
public:
    enum : int32_t { STATE_DISABLED = 1, STATE_UP = 2, STATE_DOWN = 4, STATE_HOVER = 8 };
    int32_t state = STATE_DISABLED;
    std::function<void(Button*)> onClick;
    std::string textKey;
    std::string text;
    std::string faceName;
    std::string faceInUse;
    float size = 0;
    float textColourUp[4] = {1, 1, 1, 1};
    float textColourDown[4] = {1, 1, 1, 1};
    float textColourHover[4] = {1, 1, 1, 1};
    float textColourDisabled[4] = {1, 1, 1, 1};
    ImageHandle imageUp = nullptr;
    ImageHandle imageHover = nullptr;
    ImageHandle imageDown = nullptr;
    ImageHandle imageDisabled = nullptr;

    void Draw(platform::DeviceContext& dc) override;
    void RefreshText() override;
    bool IsClickable() override { return true; }
    void OnClick() override;
    void OnMouseDown(float px, float py) override;
    void OnMouseUp(float px, float py) override;
    void OnMouseEnter(float px, float py) override;
    void OnMouseLeave(float px, float py) override;
    bool IsHoverable() override { return true; }
};

class Progress : public Layer {
public:
    double percent = 0.0;  // the fraction done, 0 to 1
    float leadBox[4] = {0, 0, 0, 0};
    float barRange[4] = {0, 0, 0, 0};
    ImageHandle emptyImage = nullptr;
    ImageHandle fullImage = nullptr;
    ImageHandle leadImage = nullptr;

    void Draw(platform::DeviceContext& dc) override;
};

class Selector;

// Check boxes, radio buttons and list items.
class Selectable : public Layer {
public:
    std::string value;
    std::string selectorId;
    float imageBounds[4] = {0, 0, 0, 0};
    std::function<void(Selectable*)> onChange;
    Selector* selector = nullptr;  // not owned
    ImageHandle backgroundImage = nullptr;
    ImageHandle selectedImage = nullptr;
    std::unique_ptr<Label> label;
    bool selected = false;

    void Draw(platform::DeviceContext& dc) override;
    void RefreshText() override;
    void FlipVertical(int surfaceHeight) override;
    // Stores a changed value, tells onChange and then the selector; an unchanged value does nothing.
    virtual void SetSelected(bool value);
    // Joins a selector (once), which then hears of this member's state.
    void SetSelector(Selector* group);
    // Makes the image bounds and the label absolute and grows the element to enclose them.
    void FitBounds();

protected:
    void StoreSelected(bool value);
};

class Checkbox : public Selectable {
public:
    void OnClick() override;
};

class RadioButton : public Selectable {
public:
    void OnClick() override;
};

class ListItem : public Selectable {
public:
    float normalColour[4] = {1, 1, 1, 1};
    float selectedColour[4] = {1, 1, 1, 1};

    void OnClick() override;
    void SetSelected(bool value) override;
};

// A selection group; never drawn.
class Selector : public Layer {
public:
    std::function<void(Selectable*)> onChange;
    bool multiselect = false;
    std::vector<Selectable*> members;          // not owned
    std::vector<Selectable*> selectedMembers;  // in the order of selection

    void OnMemberChanged(Selectable* member);
};

// A grid of radio buttons made at run time from a template.
class RadioButtonPanel : public Layer {
public:
    json::Object radioButtonTemplate;
    Selector group;
    float gapX = 0, gapY = 0;

    bool IsClickable() override { return false; }
};

// One loaded screen; it owns its elements.
class Screen {
public:
    Layer* captured = nullptr;
    Layer* hovered = nullptr;
    std::vector<std::unique_ptr<Layer>> elements;  // drawing order
    std::map<std::string, Layer*> byId;            // a later element of the same id replaces an earlier one
    std::string name;                              // "screen." + the screen's name

    void Add(std::unique_ptr<Layer> element);
    void ClearHover(float px, float py);
    Layer* FindElement(const std::string& elementId) const;
    Link* GetErrorLink() const;
    RadioButtonPanel* GetPanel() const;

    // Mouse dispatch, topmost (last in the list) first among the visible elements.
    void OnMouseDown(float px, float py);
    void OnMouseUp(float px, float py);
    void OnMouseMove(float px, float py);
    void OnCaptureLost() { captured = nullptr; }
    void OnMouseLeaveWindow();
    // Every visible element in list order.
    void Draw(platform::DeviceContext& dc);
};

// Process-wide state of the toolkit, set by the GUI controller before any screen is loaded.
extern std::function<std::string(const std::string&)> TextResolver;   // text key to text
extern std::function<std::string(const std::string&)> AssetResolver;  // image name to resource name
// What a link without a callback does with its url: the controller sets the browser opener.
extern std::function<void(const std::string&)> UrlOpener;
// The face for a locale's texts (empty: the fallback face), set by the controller from its string table.
extern std::function<std::string()> CurrentLocaleFontFace;
extern std::string DefaultFontFace;
extern std::string FallbackFontFace;

// out = TextResolver(key) unless key is empty; std::bad_function_call without a resolver.
void Localize(const std::string& key, std::string& out);
// DefaultFontFace = the current locale's face, or FallbackFontFace when it has none.
void UpdateDefaultFontFace();

}  // namespace ui
