// Builds screens from their JSON descriptions, the program's resources "screen.<name>.json": one widget
// per described element, in the described order. Runs on the UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/elements.h"
#include "ui/Widgets.h"

namespace ui {

// A locale of the string table as the language screen shows it.
struct Language {
    std::string locale;       // "deDE"
    std::string displayName;  // the language's own name; empty: the locale code is shown
    std::string face;         // a face able to show it; empty: FallbackFontFace
};
// The string table's locales in table order, set by the GUI controller before the language screen loads.
extern std::function<std::vector<Language>()> LanguageSource;

// A new screen named "screen." + name, never null; empty when the description is missing or malformed. A
// kind whose value is not an object raises json::Exception ("Bad cast").
std::unique_ptr<Screen> LoadScreen(const std::string& name);
// Fills the screen from a description text.
void BuildScreen(Screen& screen, const std::string& text);
// One radio button per locale from the panel's template, laid out in the panel's columns.
void PopulateRadioButtonPanel(RadioButtonPanel& panel, Screen& screen,
                              const std::vector<std::string>& locales,
                              const std::map<std::string, std::string>& displayNames);

// The readers of each group of keys; a key of the wrong type is ignored.
void ReadLayerProperties(const json::Object& object, Layer& layer);
void ReadLabelProperties(const json::Object& object, Label& label);
void ReadStatusProperties(const json::Object& object, Status& status);
void ReadLinkProperties(const json::Object& object, Link& link);
void ReadImageProperties(const json::Object& object, Image& image);
void ReadButtonProperties(const json::Object& object, Button& button);
void ReadProgressProperties(const json::Object& object, Progress& progress);
void ReadSelectableProperties(const json::Object& object, Selectable& selectable);
void ReadListItemProperties(const json::Object& object, ListItem& item);
void ReadRadioButtonPanelProperties(const json::Object& object, RadioButtonPanel& panel);

std::unique_ptr<Frame> CreateFrame(const json::Object& object);
std::unique_ptr<Checkbox> CreateCheckbox(const json::Object& object);
std::unique_ptr<RadioButton> CreateRadioButton(const json::Object& object);
std::unique_ptr<RadioButtonPanel> CreateRadioButtonPanel(const json::Object& object);
std::unique_ptr<Selector> CreateSelector(const json::Object& object);

// An image key: the name through AssetResolver, then GetImage; null when absent.
ImageHandle GetImageProperty(const json::Object& object, const std::string& key);
// Up to `count` numbers of an array into out, as far as the array goes; false when the key is absent.
bool GetFloatsProperty(const json::Object& object, const std::string& key, float* out, size_t count);
// Four-number values by key: each present key fills its destination.
void GetRectProperties(const json::Object& object, const std::vector<std::pair<std::string, float*>>& keys);
// The member's object, or null when absent or of another kind.
const json::Object* GetObjectProperty(const json::Object& object, const std::string& key);

}  // namespace ui
