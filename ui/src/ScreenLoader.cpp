/*
 * Turns JSON descriptions into the widgets of a screen. LoadScreen fetches the text and
 * BuildScreen picks a reader for each array entry; readers of derived widgets first call the
 * reader of their base, so shared keys are handled in one place. Check boxes and radio buttons are
 * joined to their selectors in a second pass, because a selector may be described after its
 * members. For the language screen, LoadScreen then adds one radio button per locale from the
 * panel's template. AssetResolver must be set before a description that names an image is read.
 */
#include "ui/ScreenLoader.h"

#include "base/Log.h"
#include "json/reader.h"

namespace ui {

// May stay unset: LoadScreen then treats the language list as empty.
std::function<std::vector<Language>()> LanguageSource;

bool GetFloatsProperty(const json::Object& object, const std::string& key, float* out, size_t count) {
    std::vector<float> values;
    if (!json::TryGet(object, key, values)) return false;
    // A short array leaves the rest of out as it was, and surplus numbers are dropped: [10, 20]
    // read over {0, 0, 100, 30} gives {10, 20, 100, 30}.
    for (size_t i = 0; i < values.size() && i < count; ++i) out[i] = values[i];
    return true;
}

void GetRectProperties(const json::Object& object, const std::vector<std::pair<std::string, float*>>& keys) {
    // Every destination must have room for four floats.
    for (const auto& [key, out] : keys) GetFloatsProperty(object, key, out, 4);
}

const json::Object* GetObjectProperty(const json::Object& object, const std::string& key) {
    auto member = object.Find(key);
    // The kind is tested first because CastTo raises an exception for any other kind.
    if (member == object.end() || !member->element.Is<json::Object>()) return nullptr;
    return &member->element.CastTo<json::Object>();
}

ImageHandle GetImageProperty(const json::Object& object, const std::string& key) {
    std::string name;
    if (!json::TryGet(object, key, name)) return nullptr;
    // AssetResolver is called without a test; an empty one raises std::bad_function_call.
    return GetImage(AssetResolver(name).c_str());
}

void ReadLayerProperties(const json::Object& object, Layer& layer) {
    // Starts from the current values so that an array with fewer than four numbers changes only
    // the leading ones.
    float bounds[4] = {layer.x, layer.y, layer.width, layer.height};
    if (GetFloatsProperty(object, "bounds", bounds, 4)) {
        layer.x = bounds[0], layer.y = bounds[1], layer.width = bounds[2], layer.height = bounds[3];
    }
    json::TryGet(object, "id", layer.id);
    json::TryGet(object, "action", layer.action);
    json::TryGet(object, "visible", layer.visible);
}

void ReadLabelProperties(const json::Object& object, Label& label) {
    ReadLayerProperties(object, label);
    json::TryGet(object, "text", label.textKey);
    GetRectProperties(object, {{"color", label.colour}});
    json::TryGet(object, "face", label.faceName);
    json::TryGet(object, "size", label.size);
    json::TryGet(object, "layout", label.layout);
}

void ReadStatusProperties(const json::Object& object, Status& status) {
    ReadLabelProperties(object, status);
    GetRectProperties(object, {{"alt_color", status.alternateColour}, {"image_box", status.iconBox}});
    // Assigned directly, so an absent image key gives null, whereas the numeric keys above keep
    // their defaults.
    status.icon = GetImageProperty(object, "image");
}

void ReadLinkProperties(const json::Object& object, Link& link) {
    ReadLabelProperties(object, link);
    GetRectProperties(object, {{"hilight_color", link.hoverColour},
                               {"down_color", link.downColour},
                               {"visited_color", link.visitedColour},
                               {"image_box", link.iconBox}});
    // Given as the enum's number: 1 normal, 2 down, 4 hover.
    json::TryGet(object, "state", link.state);
    json::TryGet(object, "visited", link.visited);
    link.icon = GetImageProperty(object, "image");
    json::TryGet(object, "url", link.urlKey);
}

void ReadImageProperties(const json::Object& object, Image& image) {
    ReadLayerProperties(object, image);
    image.image = GetImageProperty(object, "asset");
}

void ReadButtonProperties(const json::Object& object, Button& button) {
    ReadLayerProperties(object, button);
    button.imageDisabled = GetImageProperty(object, "image_disabled");
    button.imageUp = GetImageProperty(object, "image_up");
    button.imageDown = GetImageProperty(object, "image_down");
    button.imageHover = GetImageProperty(object, "image_hover");
    // The enum's number: 1 disabled, 2 up, 4 down, 8 hover. A description without it leaves the
    // button disabled.
    json::TryGet(object, "state", button.state);
    json::TryGet(object, "text", button.textKey);
    json::TryGet(object, "face", button.faceName);
    json::TryGet(object, "size", button.size);
    GetRectProperties(object, {{"text_color_disabled", button.textColourDisabled},
                               {"text_color_up", button.textColourUp},
                               {"text_color_down", button.textColourDown},
                               {"text_color_hover", button.textColourHover}});
}

void ReadProgressProperties(const json::Object& object, Progress& progress) {
    ReadLayerProperties(object, progress);
    progress.emptyImage = GetImageProperty(object, "image_progress_empty");
    progress.fullImage = GetImageProperty(object, "image_progress_full");
    progress.leadImage = GetImageProperty(object, "image_progress_lead");
    json::TryGet(object, "percent", progress.percent);
    GetRectProperties(object, {{"lead_box", progress.leadBox}, {"bar_range", progress.barRange}});
}

void ReadSelectableProperties(const json::Object& object, Selectable& selectable) {
    ReadLayerProperties(object, selectable);
    if (const json::Object* label = GetObjectProperty(object, "label")) {
        selectable.label = std::make_unique<Label>();
        ReadLabelProperties(*label, *selectable.label);
    }
    GetFloatsProperty(object, "image_bounds", selectable.imageBounds, 4);
    // Has to follow the reading of the bounds, the label and the image bounds, since it combines
    // all three.
    selectable.FitBounds();
    selectable.backgroundImage = GetImageProperty(object, "image_bg");
    selectable.selectedImage = GetImageProperty(object, "image_selected");
    bool selected = false;
    json::TryGet(object, "selected", selected);
    json::TryGet(object, "selector", selectable.selectorId);
    json::TryGet(object, "value", selectable.value);
    // No selector is attached at this point, so a group learns of the initial state only when the
    // member joins it in BuildScreen.
    selectable.SetSelected(selected);
}

void ReadListItemProperties(const json::Object& object, ListItem& item) {
    ReadSelectableProperties(object, item);
    if (item.label) std::copy(item.label->colour, item.label->colour + 4, item.normalColour);
    GetRectProperties(object, {{"selected_color", item.selectedColour}});
}

void ReadRadioButtonPanelProperties(const json::Object& object, RadioButtonPanel& panel) {
    ReadLayerProperties(object, panel);
    float padding[2] = {panel.gapX, panel.gapY};
    if (GetFloatsProperty(object, "padding", padding, 2)) panel.gapX = padding[0], panel.gapY = padding[1];
    // Kept as JSON, not as a widget, so that PopulateRadioButtonPanel can build a fresh button
    // from it for every locale.
    if (const json::Object* templateObject = GetObjectProperty(object, "radiobutton"))
        panel.radioButtonTemplate = *templateObject;
}

std::unique_ptr<Frame> CreateFrame(const json::Object& object) {
    auto frame = std::make_unique<Frame>();
    ReadImageProperties(object, *frame);
    GetFloatsProperty(object, "box", frame->box, 4);
    return frame;
}

std::unique_ptr<Checkbox> CreateCheckbox(const json::Object& object) {
    auto box = std::make_unique<Checkbox>();
    ReadSelectableProperties(object, *box);
    bool checked = false;
    json::TryGet(object, "checked", checked);
    // For a check box this key has the last word: it is applied after "selected", so a box with
    // "selected" true and no "checked" ends up unselected.
    box->SetSelected(checked);
    return box;
}

std::unique_ptr<RadioButton> CreateRadioButton(const json::Object& object) {
    auto button = std::make_unique<RadioButton>();
    ReadSelectableProperties(object, *button);
    return button;
}

std::unique_ptr<RadioButtonPanel> CreateRadioButtonPanel(const json::Object& object) {
    auto panel = std::make_unique<RadioButtonPanel>();
    ReadRadioButtonPanelProperties(object, *panel);
    return panel;
}

std::unique_ptr<Selector> CreateSelector(const json::Object& object) {
    auto selector = std::make_unique<Selector>();
    ReadLayerProperties(object, *selector);
    json::TryGet(object, "multiselect", selector->multiselect);
    return selector;
}

namespace {

// Pairs a widget type with its reader at compile time, for kinds that need nothing beyond that
// reader. Kinds with extra steps, or whose concrete type BuildScreen needs afterwards, have their
// own Create functions.
template <typename T, void (*Read)(const json::Object&, T&)>
std::unique_ptr<Layer> Make(const json::Object& object) {
    auto widget = std::make_unique<T>();
    Read(object, *widget);
    return widget;
}

}  // namespace

void BuildScreen(Screen& screen, const std::string& text) {
    json::Object root;
    // Only parsing is guarded: malformed text leaves the screen as it was, while a bad cast
    // further down reaches the caller.
    try {
        json::Reader::Read(root, text);
    } catch (const json::Exception&) {
        return;
    }
    auto elements = root.Find("screen");
    if (elements == root.end() || !elements->element.Is<json::Array>()) return;
    std::map<std::string, Selector*> selectors;
    // Plain pointers to widgets the screen owns; they stay valid because moving a unique_ptr does
    // not move the widget.
    std::vector<Selectable*> joiners;
    for (const json::UnknownElement& entry : elements->element.CastTo<json::Array>()) {
        if (!entry.Is<json::Object>()) continue;
        const json::Object& element = entry.CastTo<json::Object>();
        if (element.begin() == element.end()) continue;
        // The first member's name is the kind and its value holds the keys; further members of the
        // entry are ignored. An entry with "label" first becomes a Label.
        const std::string& kind = element.begin()->name;
        const json::Object& keys = element.begin()->element.CastTo<json::Object>();  // "Bad cast" otherwise
        std::unique_ptr<Layer> widget;
        if (kind == "frame") {
            widget = CreateFrame(keys);
        } else if (kind == "button") {
            widget = Make<Button, ReadButtonProperties>(keys);
        } else if (kind == "checkbox") {
            auto box = CreateCheckbox(keys);
            joiners.push_back(box.get());
            widget = std::move(box);
        } else if (kind == "image") {
            widget = Make<Image, ReadImageProperties>(keys);
        } else if (kind == "label") {
            widget = Make<Label, ReadLabelProperties>(keys);
        } else if (kind == "status") {
            widget = Make<Status, ReadStatusProperties>(keys);
        } else if (kind == "link") {
            widget = Make<Link, ReadLinkProperties>(keys);
        } else if (kind == "progress") {
            widget = Make<Progress, ReadProgressProperties>(keys);
        } else if (kind == "layer") {
            widget = Make<Layer, ReadLayerProperties>(keys);
        } else if (kind == "listitem") {
            widget = Make<ListItem, ReadListItemProperties>(keys);
        } else if (kind == "radiobutton") {
            auto button = CreateRadioButton(keys);
            joiners.push_back(button.get());
            widget = std::move(button);
        } else if (kind == "radiobuttonpanel") {
            widget = CreateRadioButtonPanel(keys);
        } else if (kind == "selector") {
            auto selector = CreateSelector(keys);
            // A later selector with the same id takes over the earlier one's entry. One without an
            // id is filed under the empty string, which the second pass never looks up.
            selectors[selector->id] = selector.get();
            widget = std::move(selector);
        } else {
            // Skipping only this entry lets the rest of the screen load.
            continue;  // a kind this program does not know
        }
        screen.Add(std::move(widget));
    }
    for (Selectable* member : joiners) {
        if (member->selectorId.empty()) continue;
        auto found = selectors.find(member->selectorId);
        // An unknown id is logged and the widget stays on the screen without a group.
        if (found == selectors.end()) {
            VORN_LOG(GetMainLogSource(), vorn::log::Error)
                << "Reference to undefined selector id: " << member->selectorId;
            continue;
        }
        member->SetSelector(found->second);
    }
}

// Works in two passes: it first creates every button and hands it to the screen, then places them
// row by row from the panel's top-left corner.
void PopulateRadioButtonPanel(RadioButtonPanel& panel, Screen& screen,
                              const std::vector<std::string>& locales,
                              const std::map<std::string, std::string>& displayNames) {
    if (locales.empty()) return;
    std::vector<RadioButton*> buttons;
    for (const std::string& locale : locales) {
        auto button = CreateRadioButton(panel.radioButtonTemplate);
        // The group is part of the panel, so the panel must live as long as these buttons; the
        // screen owns both.
        button->selector = &panel.group;
        button->value = locale;
        if (button->label) {
            auto name = displayNames.find(locale);
            button->label->textKey =
                name != displayNames.end() && !name->second.empty() ? name->second : locale;
        }
        // Replaces an id from the template; LoadScreen finds the button again by this locale.
        button->id = locale;
        buttons.push_back(button.get());
        screen.Add(std::move(button));
    }
    // All buttons come from one template, so the first one's size, already fitted by the reader,
    // serves for every cell.
    const float cellWidth = buttons.front()->width, cellHeight = buttons.front()->height;
    // The last column needs no gap after it, so one gap is added to the panel's width. A panel 320
    // wide with gap 10 and cells of 100 gives 330 / 110 = 3 columns.
    const int columns = static_cast<int>((panel.width + panel.gapX) / (panel.gapX + cellWidth));
    float x = panel.x, y = panel.y;
    int inRow = 0;
    for (RadioButton* button : buttons) {
        button->x = x, button->y = y;
        // The reader fitted the button at the template's position; it is fitted again here so that
        // image and label follow it into its cell.
        button->FitBounds();
        // With 3 columns the fourth button starts a new row. When the panel is narrower than a
        // cell, columns is 0 and the test fails at once, giving one button per row.
        if (++inRow < columns) {
            x += panel.gapX + cellWidth;
        } else {
            x = panel.x;
            y += panel.gapY + cellHeight;
            inRow = 0;
        }
    }
}

std::unique_ptr<Screen> LoadScreen(const std::string& name) {
    const std::string key = "screen." + name;
    std::string text;
    LoadJsonResource(key.c_str(), text);
    auto screen = std::make_unique<Screen>();
    screen->name = key;
    // A missing resource arrives here as empty text and leaves a screen without elements.
    BuildScreen(*screen, text);
    if (name == "language") {
        RadioButtonPanel* panel = screen->GetPanel();
        const std::vector<Language> languages = LanguageSource ? LanguageSource() : std::vector<Language>();
        if (panel != nullptr) {
            std::vector<std::string> locales;
            std::map<std::string, std::string> names;
            for (const Language& language : languages) {
                locales.push_back(language.locale);
                names[language.locale] = language.displayName;
            }
            PopulateRadioButtonPanel(*panel, *screen, locales, names);
            for (const Language& language : languages) {
                // The lookup can return null or an element of another type with the same id, and
                // the cast yields null for both.
                auto* button = dynamic_cast<RadioButton*>(screen->FindElement(language.locale));
                // Each button gets the face of its own language, so that names in different
                // scripts can be shown side by side.
                if (button != nullptr && button->label)
                    button->label->faceName = language.face.empty() ? FallbackFontFace : language.face;
            }
        }
    }
    return screen;
}

}  // namespace ui
