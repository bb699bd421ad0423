// Turns the window's text and image keys into what is shown: a key in braces goes through the settings'
// resource map (whose entry may be another key) and then the string table; any other text is returned as
// it stands. Installed as both resolvers of the widget toolkit.
#pragma once

#include <string>

namespace Bootstrapper {

class Settings;

// Resource-map entries are followed at most this many times, so a map that leads back to itself ends.
constexpr int kMaxResourceMapDepth = 16;

std::string ResolveText(const std::string& in);
// The same against the given settings.
std::string ResolveText(Settings& settings, const std::string& in);

}  // namespace Bootstrapper
