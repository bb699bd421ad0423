// The patch service's address. One host setting and one builder serve every caller (the locator, the
// update-client driver): "http://" + lower-case region + "." + host + ":1119/" + product.
#pragma once

#include <string>

namespace Bootstrapper {

// The region used where none valid is known (the geo-IP service's own default).
extern const char kDefaultRegion[];

// A region from outside (an option, the settings, a geo-IP reply) is accepted only as 2 to 4 ASCII
// letters.   "eu" => true   "SEA" => true   "" / "e" / "europe" / "e1" / "eu\n" => false
bool IsValidRegion(const std::string& region);

// The host below the regions, a build setting; tests set their own. An empty text restores the default.
std::string GetPatchServiceHost();
void SetPatchServiceHost(const std::string& host);

// The base URL of a region's patch service; a region that is not valid counts as the default one.
//   "EU" => "http://eu.<host>:1119"    "" => "http://us.<host>:1119"
std::string BuildPatchBaseUrl(const std::string& region);
// A product's URL below a base (built, or given as it stands by an option).
//   ("http://eu.<host>:1119", "agent") => "http://eu.<host>:1119/agent"
std::string BuildPatchUrl(const std::string& baseUrl, const std::string& product);

}  // namespace Bootstrapper
