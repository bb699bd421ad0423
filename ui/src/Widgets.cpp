/*
 * Turns mouse input and resolved text into the look and behaviour of a window's widgets. A Screen
 * owns its elements in the order they were added, draws them forwards and hit-tests them
 * backwards, so the one on top gets the mouse. A press captures an element, which then receives
 * moves as drags and also the release, wherever they land. Labels and buttons draw cached text and
 * font face, so RefreshText must run before drawing and after a change of either.
 */
#include "ui/Widgets.h"

#include <algorithm>

namespace ui {

std::function<std::string(const std::string&)> TextResolver;
std::function<std::string(const std::string&)> AssetResolver;
std::function<void(const std::string&)> UrlOpener;
std::function<std::string()> CurrentLocaleFontFace;
std::string DefaultFontFace = "Quillmar";
std::string FallbackFontFace = "Quillmar";

// An empty key leaves out as it is, so text set directly survives a refresh. For other keys
// TextResolver must already be set, because calling an empty std::function throws.
void Localize(const std::string& key, std::string& out) {
    if (!key.empty()) out = TextResolver(key);
}

void UpdateDefaultFontFace() {
    const std::string face = CurrentLocaleFontFace ? CurrentLocaleFontFace() : std::string();
    DefaultFontFace = face.empty() ? FallbackFontFace : face;
}

namespace {

// The right and bottom edges are outside: with x 10 and w 5, 10 is in and 15 is not, so adjoining
// boxes never both claim a point.
bool Inside(float px, float py, float x, float y, float w, float h) {
    return px >= x && px < x + w && py >= y && py < y + h;
}

void Copy4(float* to, const float* from) { std::copy(from, from + 4, to); }

}  // namespace

bool Layer::HitTest(float px, float py) { return Inside(px, py, x, y, width, height); }
void Layer::Draw(platform::DeviceContext&) {}
void Layer::RefreshText() {}
bool Layer::IsClickable() { return true; }
void Layer::OnClick() {}

void Layer::OnMouseDown(float, float) {
    if (IsClickable()) pressed = true;
}

// A click needs press and release on the same element; a release elsewhere only clears pressed.
// The flag is cleared after OnClick, so it still reads true inside the handler.
void Layer::OnMouseUp(float px, float py) {
    if (IsClickable() && HitTest(px, py) && pressed) OnClick();
    pressed = false;
}

void Layer::OnMouseDrag(float, float) {}

void Layer::OnMouseEnter(float, float) {
    if (IsClickable()) hovered = true;
}

void Layer::OnMouseLeave(float, float) { hovered = false; }
bool Layer::IsHoverable() { return false; }
// Mirrors the whole box: y 10 and height 20 on a surface of 100 give 70, and a second flip gives
// 10 again.
void Layer::FlipVertical(int surfaceHeight) { y = static_cast<float>(surfaceHeight) - y - height; }

void Label::Draw(platform::DeviceContext& dc) {
    const float rect[4] = {x, y, width, height};
    DrawLabelText(dc, text.c_str(), faceInUse.c_str(), colour, rect, layout, size);
}

void Label::RefreshText() {
    Localize(textKey, text);
    faceInUse = faceName.empty() ? DefaultFontFace : faceName;
}

void Status::Draw(platform::DeviceContext& dc) {
    if (!alternate) return Label::Draw(dc);
    float rect[4] = {x, y, width, height};
    if (icon != nullptr) {
        DrawImage(dc, icon, x, y + iconBox[1], iconBox[2], iconBox[3]);
        rect[0] += iconBox[2] + 4.0f;
        rect[2] -= iconBox[2] + 4.0f;
    }
    DrawLabelText(dc, text.c_str(), faceInUse.c_str(), alternateColour, rect, layout, size);
}

void Link::Draw(platform::DeviceContext& dc) {
    const float* c = state == STATE_DOWN    ? downColour
                     : state == STATE_HOVER ? hoverColour
                     : visited              ? visitedColour
                                            : colour;
    const float rect[4] = {x, y, width, height};
    if (icon != nullptr)
        DrawLabelTextWithIcon(dc, text.c_str(), faceInUse.c_str(), c, rect, layout, size, icon, iconBox);
    else
        DrawLabelText(dc, text.c_str(), faceInUse.c_str(), c, rect, layout, size);
}

void Link::RefreshText() {
    Label::RefreshText();
    Localize(urlKey, url);
}

void Link::OnClick() {
    if (onClick)
        onClick(this);
    else if (UrlOpener)
        UrlOpener(url);
}

void Link::OnMouseDown(float px, float py) {
    Layer::OnMouseDown(px, py);
    state = STATE_DOWN;
}

void Link::OnMouseUp(float px, float py) {
    Layer::OnMouseUp(px, py);
    state = STATE_NORMAL;
}

void Link::OnMouseEnter(float, float) { state = STATE_HOVER; }

void Link::OnMouseLeave(float, float) {
    // Screen::OnMouseLeaveWindow can send a leave while the button is held; the link then keeps
    // its down look until the release.
    if (!pressed) state = STATE_NORMAL;
}

void Link::FlipVertical(int surfaceHeight) {
    Layer::FlipVertical(surfaceHeight);
    // iconBox is relative to the label, so it mirrors within height: in a height of 24, an icon 10
    // high at 2 moves to 12.
    iconBox[1] = height - iconBox[1] - iconBox[3];
}

void Image::Draw(platform::DeviceContext& dc) { DrawImage(dc, image, x, y, width, height); }

bool Frame::HitTest(float px, float py) {
    return Layer::HitTest(px, py) && Inside(px, py, box[0], box[1], box[2], box[3]);
}

void Frame::OnMouseDrag(float px, float py) {
    if (onDrag) onDrag(px, py);
}

void Button::Draw(platform::DeviceContext& dc) {
    ImageHandle image = imageDisabled;
    const float* c = textColourDisabled;
    if (state == STATE_UP) image = imageUp, c = textColourUp;
    if (state == STATE_DOWN) image = imageDown, c = textColourDown;
    if (state == STATE_HOVER) image = imageHover, c = textColourHover;
    DrawImage(dc, image, x, y, width, height);
    if (text.empty()) return;
    const float rect[4] = {x, y, width, height};
    DrawLabelText(dc, text.c_str(), faceInUse.c_str(), c, rect, {true, true, true}, size);
}

void Button::RefreshText() {
    Localize(textKey, text);
    faceInUse = faceName.empty() ? DefaultFontFace : faceName;
}

void Button::OnClick() {
    if (onClick) onClick(this);
}

void Button::OnMouseDown(float px, float py) {
    if (state == STATE_DISABLED) return;
    Layer::OnMouseDown(px, py);
    state = STATE_DOWN;
}

void Button::OnMouseUp(float px, float py) {
    if (state == STATE_DISABLED) return;
    Layer::OnMouseUp(px, py);
    state = hovered ? STATE_HOVER : STATE_UP;
}

void Button::OnMouseEnter(float px, float py) {
    if (state == STATE_DISABLED) return;
    Layer::OnMouseEnter(px, py);
    state = STATE_HOVER;
}

void Button::OnMouseLeave(float px, float py) {
    Layer::OnMouseLeave(px, py);
    if (state != STATE_DISABLED && !pressed) state = STATE_UP;
}

// percent is a fraction: with barRange[0] 10, barRange[2] 180 and width 200, 0.5 gives a cut of
// 100. The full image is cropped there, not squeezed. The negated comparison also stops on a NaN,
// leaving the empty bar.
void Progress::Draw(platform::DeviceContext& dc) {
    DrawImage(dc, emptyImage, x, y, width, height);
    const double p = percent;
    if (!(p > 0)) return;
    const float fill = static_cast<float>(p) * barRange[2] + barRange[0];
    const float cut = std::min(width, fill);
    BlendImage(dc, fullImage, x, y, cut, height, 0, 0, cut, height, 255);
    if (!(p < 1)) return;
    // The leading edge must not start left of the bar. With a cut of 15, leadBox[0] -20 and
    // barRange[0] 10 it would start at -5, so leadX becomes 10 and the image's first 15 columns
    // are skipped.
    const float leadX = std::max(barRange[0], leadBox[0] + cut);
    const float skip = leadX - (leadBox[0] + cut);
    BlendImage(dc, leadImage, x + leadX, y + leadBox[1] + barRange[1], leadBox[2] - skip, leadBox[3], skip, 0,
               leadBox[2] - skip, leadBox[3], 255);
}

void Selectable::Draw(platform::DeviceContext& dc) {
    DrawImage(dc, backgroundImage, imageBounds[0], imageBounds[1], imageBounds[2], imageBounds[3]);
    if (selected)
        DrawImage(dc, selectedImage, imageBounds[0], imageBounds[1], imageBounds[2], imageBounds[3]);
    if (label) label->Draw(dc);
}

void Selectable::RefreshText() {
    if (label) label->RefreshText();
}

void Selectable::FlipVertical(int surfaceHeight) {
    Layer::FlipVertical(surfaceHeight);
    imageBounds[1] = static_cast<float>(surfaceHeight) - imageBounds[1] - imageBounds[3];
    if (label) label->FlipVertical(surfaceHeight);
}

// The value is stored before anyone is told, because OnMemberChanged reads it from the member.
// onChange runs before the selector, so in a single-choice group its handler still sees the
// previous member selected.
void Selectable::StoreSelected(bool value) {
    selected = value;
    if (onChange) onChange(this);
    if (selector != nullptr) selector->OnMemberChanged(this);
}

void Selectable::SetSelected(bool value) {
    if (value != selected) StoreSelected(value);
}

void Selectable::SetSelector(Selector* group) {
    if (group == selector) return;
    selector = group;
    if (group != nullptr &&
        std::find(group->members.begin(), group->members.end(), this) == group->members.end()) {
        group->members.push_back(this);
        // A member that joins already selected has to enter selectedMembers and, in a
        // single-choice group, displace the current one.
        group->OnMemberChanged(this);
    }
}

// Moves image and label from offsets within the widget to surface coordinates, which FlipVertical
// expects, and widens the box so that clicks on the label hit. Run it once, as each call adds x
// and y again. With x 100, width 20, a small image and a label at 20 of width 80, the label moves
// to 120 and width becomes 100.
void Selectable::FitBounds() {
    imageBounds[0] += x;
    imageBounds[1] += y;
    float right = std::max(x + width, imageBounds[0] + imageBounds[2]);
    float bottom = std::max(y + height, imageBounds[1] + imageBounds[3]);
    if (label) {
        label->x += x;
        label->y += y;
        right = std::max(right, label->x + label->width);
        bottom = std::max(bottom, label->y + label->height);
    }
    width = right - x;
    height = bottom - y;
}

void Checkbox::OnClick() { SetSelected(!selected); }

void RadioButton::OnClick() {
    if (!selected) SetSelected(true);
}

void ListItem::OnClick() {
    if (!selected) SetSelected(true);
}

void ListItem::SetSelected(bool value) {
    if (value == selected) return;
    StoreSelected(value);
    if (label) Copy4(label->colour, value ? selectedColour : normalColour);
}

void Selector::OnMemberChanged(Selectable* member) {
    if (member->selected) {
        if (!multiselect)
            while (!selectedMembers.empty()) {
                // SetSelected(false) comes back into OnMemberChanged, so the member leaves the
                // list first and the inner call finds nothing to erase. Going from A to B, the
                // group's onChange fires for A with the list empty, then for B.
                Selectable* previous = selectedMembers.back();
                selectedMembers.pop_back();
                previous->SetSelected(false);
            }
        selectedMembers.push_back(member);
    } else {
        selectedMembers.erase(std::remove(selectedMembers.begin(), selectedMembers.end(), member),
                              selectedMembers.end());
    }
    if (onChange) onChange(member);
}

void Screen::Add(std::unique_ptr<Layer> element) {
    // The raw pointer is taken before the move empties element. When an id repeats, lookups find
    // the last one added, while both stay on screen.
    if (!element->id.empty()) byId[element->id] = element.get();
    elements.push_back(std::move(element));
}

void Screen::ClearHover(float px, float py) {
    if (hovered == nullptr) return;
    hovered->OnMouseLeave(px, py);
    hovered = nullptr;
}

Layer* Screen::FindElement(const std::string& elementId) const {
    auto found = byId.find(elementId);
    return found != byId.end() ? found->second : nullptr;
}

Link* Screen::GetErrorLink() const { return dynamic_cast<Link*>(FindElement("error_link")); }

RadioButtonPanel* Screen::GetPanel() const { return dynamic_cast<RadioButtonPanel*>(FindElement("panel")); }

void Screen::OnMouseDown(float px, float py) {
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        Layer* element = it->get();
        if (element->visible && element->IsClickable() && element->HitTest(px, py)) {
            captured = element;
            element->OnMouseDown(px, py);
            return;
        }
    }
}

void Screen::OnMouseUp(float px, float py) {
    if (captured != nullptr) {
        Layer* element = captured;
        // Capture ends before the call, so a click handler that comes back to the screen finds
        // none in force. The element gets the release even outside its box; its own hit test
        // decides whether that is a click.
        captured = nullptr;
        element->OnMouseUp(px, py);
        return;
    }
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        Layer* element = it->get();
        if (element->visible && element->IsClickable() && element->HitTest(px, py)) {
            element->OnMouseUp(px, py);
            return;
        }
    }
}

void Screen::OnMouseMove(float px, float py) {
    if (captured != nullptr) {
        captured->OnMouseDrag(px, py);
        return;
    }
    Layer* found = nullptr;
    for (auto it = elements.rbegin(); it != elements.rend() && found == nullptr; ++it)
        if ((*it)->visible && (*it)->IsHoverable() && (*it)->HitTest(px, py)) found = it->get();
    if (found != nullptr) {
        // The old element gets its leave before the new one its enter. The enter is repeated on
        // every move over the same element, so enter handlers have to bear repetition.
        if (found != hovered) ClearHover(px, py);
        hovered = found;
        found->OnMouseEnter(px, py);
    } else if (hovered != nullptr) {
        ClearHover(px, py);
    }
}

void Screen::OnMouseLeaveWindow() { ClearHover(0, 0); }

void Screen::Draw(platform::DeviceContext& dc) {
    for (auto& element : elements)
        if (element->visible) element->Draw(dc);
}

}  // namespace ui
