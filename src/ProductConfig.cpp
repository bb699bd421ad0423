/*
 * Describes the bootstrapper and the Agent to the update client from what the locator reports, and
 * picks tags and the update method out of a parsed JSON document. The parser keeps one object:
 * Parse fills it, and the getters walk down it one member at a time. A lookup that fails at any
 * level ends in an empty result, not an exception, so callers test for emptiness.
 */
#include "ProductConfig.h"

#include <algorithm>

#include "BootstrapServices.h"
#include "FileVersion.h"
#include "Settings.h"
#include "json/reader.h"
#include "platform/ascii.h"

namespace Bootstrapper {

void JsonProductConfigParser::Parse(const std::string& text) {
    // Empty text leaves m_data as it was, so whatever an earlier call read would still answer the
    // getters.
    if (text.empty()) return;
    try {
        json::Reader::Read(m_data, text);
    } catch (const json::Exception&) {
        // Whatever was read before the fault stays; the caller treats empty answers as its error.
    }
}

std::vector<std::string> JsonProductConfigParser::GetTags() {
    json::Object platform, win, config;
    if (GetObjectMember(m_data, "platform", platform) && GetObjectMember(platform, "win", win) &&
        GetObjectMember(win, "config", config))
        return GetStringArrayMember(config, "tags");
    return {};
}

std::string JsonProductConfigParser::GetUpdateMethod() {
    json::Object all, config;
    std::string method;
    // The lookup's result can be ignored: method is still empty when the member is missing or is
    // not a string.
    if (GetObjectMember(m_data, "all", all) && GetObjectMember(all, "config", config))
        GetStringMember(config, "update_method", method);
    return method;
}

ProductInfo MakeBootstrapperProductConfig(BootstrapLocator& locator) {
    ProductInfo info;
    info.productCode = "bts";
    info.region = locator.GetRegion();
    info.branch = GetProductCode();
    // The larger build wins, so an older self-update never lowers the reported version: a
    // self-update build of 90 beside a built-in 100 gives 100.
    info.currentVersion = std::max(locator.GetSelfUpdateBuild(), kBootstrapperBuild);
    info.installLocation = locator.GetSelfUpdateDirectory();
    info.useRemoteProductConfig = false;
    return info;
}

ProductInfo MakeAgentProductConfig(BootstrapLocator& locator) {
    ProductInfo info;
    info.productCode = "agent";
    info.region = locator.GetRegion();
    info.branch = info.region;
    // Region "eu" gives branch "eu" with fallback "us"; "us" or "US" gets no fallback, as it would
    // only name the same branch again.
    info.fallbackBranch = IsRegionUs(info.branch) ? "" : "us";
    info.currentVersion = locator.GetInstalledAgentVersion(VERSION_CHANNEL_RETAIL);
    info.installLocation = locator.AgentDirectory();
    info.useRemoteProductConfig = true;
    return info;
}

bool GetObjectMember(const json::Object& object, const std::string& key, json::Object& out) {
    json::Object::const_iterator member = object.Find(key);
    // The type is tested before the cast, and out is written only after both tests, so a failed
    // lookup leaves it unchanged.
    if (member == object.end() || !member->element.Is<json::Object>()) return false;
    out = member->element.CastTo<json::Object>();
    return true;
}

bool GetStringMember(const json::Object& object, const std::string& key, std::string& out) {
    json::Object::const_iterator member = object.Find(key);
    if (member == object.end() || !IsStringElement(member->element)) return false;
    out = member->element.CastTo<json::String>().Value();
    return true;
}

std::vector<std::string> GetStringArrayMember(const json::Object& object, const std::string& key) {
    std::vector<std::string> out;
    json::Object::const_iterator member = object.Find(key);
    if (member == object.end() || !member->element.Is<json::Array>()) return out;
    // Elements of other types are skipped, not treated as a failure: ["a", 1, "b"] gives "a" and
    // "b".
    for (const json::UnknownElement& element : member->element.CastTo<json::Array>())
        if (IsStringElement(element)) out.push_back(element.CastTo<json::String>().Value());
    return out;
}

bool IsStringElement(const json::UnknownElement& element) { return element.Is<json::String>(); }

bool IsRegionUs(const std::string& region) { return platform::EqualNoCase(region, "us"); }

}  // namespace Bootstrapper
