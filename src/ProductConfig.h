// The two products the bootstrap object drives through the update client, the bootstrapper itself ("bts")
// and the Agent ("agent"), and the reader of the product configuration the Agent's product downloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/elements.h"

namespace Bootstrapper {

class BootstrapLocator;

// What a product of the update client is made from.
struct ProductInfo {
    std::string productCode;
    std::string region;
    std::string branch;
    std::string fallbackBranch;
    int32_t currentVersion = 0;
    std::string installLocation;
    std::string locale;
    bool useRemoteProductConfig = false;
};

// Reads a downloaded product configuration. The product given a parser owns it.
class ProductConfigParser {
public:
    virtual ~ProductConfigParser() = default;
    virtual void Parse(const std::string& text) = 0;
    virtual std::vector<std::string> GetTags() = 0;
    virtual std::string GetUpdateMethod() = 0;
};

// The JSON form. Parse never throws: text that is not JSON leaves whatever was read before the fault,
// and missing members or members of another type give empty results.
class JsonProductConfigParser : public ProductConfigParser {
public:
    void Parse(const std::string& text) override;
    // "platform" -> "win" -> "config" -> "tags", the string elements in order.
    std::vector<std::string> GetTags() override;
    // "all" -> "config" -> "update_method".
    std::string GetUpdateMethod() override;

private:
    json::Object m_data;
};

// The build number of this program, the last part of its file version (the build setting
// VORN_BUILD_NUMBER, given only to build_number/BuildNumber.cpp; a later build of the same sources is the
// newer program its self-update finds).
extern const int32_t kBootstrapperBuild;

ProductInfo MakeBootstrapperProductConfig(BootstrapLocator& locator);
ProductInfo MakeAgentProductConfig(BootstrapLocator& locator);

// Lookups of the first member named key.
bool GetObjectMember(const json::Object& object, const std::string& key, json::Object& out);
bool GetStringMember(const json::Object& object, const std::string& key, std::string& out);
std::vector<std::string> GetStringArrayMember(const json::Object& object, const std::string& key);
bool IsStringElement(const json::UnknownElement& element);
bool IsRegionUs(const std::string& region);

}  // namespace Bootstrapper
