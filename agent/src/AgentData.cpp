/*
 * Turns the Agent's JSON replies into the client's records and builds JSON bodies for the requests
 * that go back. ParsedData holds a parsed reply, and the TryGet, Read and Parse functions then
 * pick its object apart by member name, checking a member's type before they cast it.
 * ParseServerData fills a record directly, while the Merge functions take later replies into a
 * kept record by way of scratch values and report whether anything changed. The functions share no
 * state with each other: results go into the objects the caller passes.
 */
#include "agent/AgentData.h"

#include <cmath>
#include <limits>

#include "agent/Transport.h"
#include "json/reader.h"
#include "json/writer.h"

namespace Agent {

namespace {

// Gives null both for a missing member and for one of another type, so callers need a single test.
// The pointer leads into object itself and is good only while that object lives and is not
// changed.
template <typename T>
const T* Member(const json::Object& object, const std::string& name) {
    json::Object::const_iterator it = object.Find(name);
    if (it == object.end() || !it->element.Is<T>()) return nullptr;
    return &it->element.CastTo<T>();
}

// Casting a double outside the target's range is undefined in C++, so both ends are cut off first.
// The upper bound is 2 to the 64th because the largest uint64_t has no exact double. Thus -3 gives
// 0, 12.9 gives 12 and 1e20 gives 18446744073709551615.
uint64_t ToUInt64(double value) {
    if (!(value > 0)) return 0;  // also NaN
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

// Kind is the JSON type an element must have to be taken, and convert turns its value into the
// list's own type. Elements of another kind are skipped and do not fail the whole list.
template <typename Kind, typename Out, typename Convert>
bool TryGetList(const json::Object& object, const std::string& name, std::vector<Out>& out, Convert convert) {
    const json::Array* array = Member<json::Array>(object, name);
    if (!array) return false;
    out.clear();
    for (const json::UnknownElement& element : *array)
        if (element.Is<Kind>()) out.push_back(convert(element.CastTo<Kind>().Value()));
    // An empty array is a valid empty list, but one that had elements and yielded none counts as
    // unreadable. Read as strings, ["a", 3] gives one entry and true, while [3] gives false, with
    // out already cleared by then.
    return array->Empty() || !out.empty();
}

// Reads name into a scratch value and takes it into kept when it differs.
template <typename T, typename Reader>
void MergeField(const json::Object& body, const std::string& name, T& kept, bool& changed, Reader read) {
    // Readers may clear or half fill their target before they fail, so they write into scratch.
    // The kept value is touched only after a successful read, and changed is only ever raised, so
    // one flag can gather a whole row of merges.
    T scratch{};
    if (read(body, name, scratch) && !(scratch == kept)) {
        kept = scratch;
        changed = true;
    }
}

bool ReadString(const json::Object& o, const std::string& n, std::string& v) { return json::TryGet(o, n, v); }
bool ReadBool(const json::Object& o, const std::string& n, bool& v) { return json::TryGet(o, n, v); }
bool ReadInt(const json::Object& o, const std::string& n, int32_t& v) { return json::TryGet<int>(o, n, v); }
bool ReadDouble(const json::Object& o, const std::string& n, double& v) { return json::TryGet(o, n, v); }

// NaN is never equal to itself, so it always counts as a change.
void MergeDouble(const json::Object& body, const std::string& name, double& kept, bool& changed) {
    double scratch = 0;
    if (ReadDouble(body, name, scratch) && !(scratch == kept)) {
        kept = scratch;
        changed = true;
    }
}

// Compares with == inside a negation, so a NaN at any position makes the lists differ, in line
// with the rule of MergeDouble.
bool DoublesEqual(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

void ReadDefaultBinary(const json::Object& body, BinaryInfo& entry, bool* any) {
    bool found = ReadString(body, "binary_launch_path", entry.relative_path);
    // The read stands on the left of the || so that it runs whatever came before. With found on
    // the left, a reply holding the first path would never have its second path or its arguments
    // read.
    found = ReadString(body, "binary_launch_path64", entry.relative_path_64) || found;
    found = TryGetStringList(body, "launch_arguments", entry.launch_arguments) || found;
    if (any) *any = found;
}

// "update_method": the two known texts, compared exactly; others give UPDATE_METHOD_NONE.
bool ReadUpdateMethod(const json::Object& body, int32_t& out) {
    std::string text;
    if (!ReadString(body, "update_method", text)) return false;
    if (text == "patch on demand")
        out = UPDATE_METHOD_PATCH_ON_DEMAND;
    else if (text == "client update")
        out = UPDATE_METHOD_CLIENT_UPDATE;
    else
        out = UPDATE_METHOD_NONE;
    return true;
}

// The shared rule of the form's field readers.
template <typename Field, typename Parser>
bool ReadField(const json::Object& form, const std::string& name, Field& out, Parser parse) {
    // An absent field is valid and resets out to its defaults. A member that is there but is no
    // object fails and leaves out as it was. Otherwise the parser has the last word.
    json::Object::const_iterator it = form.Find(name);
    if (it == form.end()) {
        out = Field();
        return true;
    }
    if (!it->element.Is<json::Object>()) return false;
    return parse(it->element.CastTo<json::Object>(), out);
}

}  // namespace

// Turns the reader's three exception types into false, so callers with text from outside need no
// handler of their own. An exception of any other type still passes through.
bool ParseJsonObject(const std::string& text, json::Object& out) {
    try {
        json::Reader::Read(out, text);
        return true;
    } catch (const json::Reader::ParseException&) {
    } catch (const json::Reader::ScanException&) {
    } catch (const json::Exception&) {
    }
    return false;
}

// Both members are reset first, since one ParsedData is used for reply after reply and must not
// keep names from the last one. An empty body is a success without members, so a reply that
// carries only a status can still be handled. When the text does not parse, m_keys stays empty.
bool ParsedData::Parse(const Response& response) {
    m_object = json::Object();
    m_keys.clear();
    if (response.m_body.Count() == 0) return true;
    if (!ParseJsonObject(response.BodyText(), m_object)) return false;
    for (const json::Object::Member& member : m_object) m_keys.push_back(member.name);
    return true;
}

// Looks the name up before listing it: m_keys holds a name once however often it is set, while the
// value in m_object is replaced every time.
void ParsedData::SetString(const std::string& name, const std::string& value) {
    bool known = false;
    for (const std::string& key : m_keys) known = known || key == name;
    if (!known) m_keys.push_back(name);
    m_object[name] = json::String(value);
}

void ParsedData::SetBool(const std::string& name, bool value) {
    bool known = false;
    for (const std::string& key : m_keys) known = known || key == name;
    if (!known) m_keys.push_back(name);
    m_object[name] = json::Boolean(value);
}

// Goes through ToUInt64, so a number out of range is not a failure but is cut to the nearest end.
// False means only that the member is missing or no number.
bool TryGetUInt64(const json::Object& object, const std::string& name, uint64_t& out) {
    const json::Number* number = Member<json::Number>(object, name);
    if (!number) return false;
    out = ToUInt64(number->Value());
    return true;
}

bool TryGetInt32(const json::Object& object, const std::string& name, int32_t& out) {
    const json::Number* number = Member<json::Number>(object, name);
    if (!number) return false;
    const double value = number->Value();
    // The range is checked before the cast, for the same reason as in ToUInt64, and the fraction
    // is dropped toward zero: 3e9 gives 2147483647 and -2.7 gives -2. A NaN fails both comparisons
    // and so ends as the smallest value.
    out = value >= 2147483647.0   ? std::numeric_limits<int32_t>::max()
          : value > -2147483648.0 ? static_cast<int32_t>(value)
                                  : std::numeric_limits<int32_t>::min();
    return true;
}

bool TryGetStringList(const json::Object& object, const std::string& name, std::vector<std::string>& out) {
    return TryGetList<json::String>(object, name, out, [](const std::string& v) { return v; });
}

bool TryGetDoubleList(const json::Object& object, const std::string& name, std::vector<double>& out) {
    return TryGetList<json::Number>(object, name, out, [](double v) { return v; });
}

// A negative element stays in the list as 0 and is not dropped, so only elements that are no
// numbers shift the positions of those behind them.
bool TryGetUInt64List(const json::Object& object, const std::string& name, std::vector<uint64_t>& out) {
    return TryGetList<json::Number>(object, name, out, ToUInt64);
}

// Looks at nothing but the first member in the object's own order: {"a": "b", "c": 1} gives the
// pair a and b, whatever follows. It fails for an empty object or when that first value is no
// string.
bool TryGetFirstPair(const json::Object& object, std::pair<std::string, std::string>& out) {
    if (object.Empty()) return false;
    const json::Object::Member& first = *object.begin();
    if (!first.element.Is<json::String>()) return false;
    out = {first.name, first.element.CastTo<json::String>().Value()};
    return true;
}

// Expects an array of objects and takes one pair from each through TryGetFirstPair. Unfit elements
// are skipped, and the result follows the rule of TryGetList: false when there were elements but
// none gave a pair.
bool TryGetPairList(const json::Object& object, const std::string& name,
                    std::vector<std::pair<std::string, std::string>>& out) {
    const json::Array* array = Member<json::Array>(object, name);
    if (!array) return false;
    out.clear();
    for (const json::UnknownElement& element : *array) {
        std::pair<std::string, std::string> pair;
        if (element.Is<json::Object>() && TryGetFirstPair(element.CastTo<json::Object>(), pair))
            out.push_back(std::move(pair));
    }
    return array->Empty() || !out.empty();
}

// Stricter than the lists: one value that is no string fails the whole map. The members before it
// are then already in out, so a caller must not use out after false. MergeField keeps to this by
// reading into scratch.
bool TryGetStringMap(const json::Object& object, const std::string& name,
                     std::map<std::string, std::string>& out) {
    const json::Object* map = Member<json::Object>(object, name);
    if (!map) return false;
    out.clear();
    for (const json::Object::Member& member : *map) {
        if (!member.element.Is<json::String>()) return false;
        out[member.name] = member.element.CastTo<json::String>().Value();
    }
    return true;
}

// The member called name must be an object, and the link is a string inside it. Without that
// object the inner read is not tried.
bool TryGetLink(const json::Object& object, const std::string& name, std::string& link) {
    const json::Object* game = Member<json::Object>(object, name);
    return game && ReadString(*game, "link", link);
}

// Does not clear out: an entry with a known name is read over in place and the others stay. A
// caller that wants exactly the reply's set has to pass an empty map, as MergeServerData does. A
// member that is no object ends the reading with false, with the earlier entries already stored.
bool TryGetBinaries(const json::Object& object, const std::string& name,
                    std::map<std::string, BinaryInfo>& out) {
    const json::Object* binaries = Member<json::Object>(object, name);
    if (!binaries) return false;
    for (const json::Object::Member& member : *binaries) {
        if (!member.element.Is<json::Object>()) return false;
        ParseBinaryInfo(member.element.CastTo<json::Object>(), out[member.name]);
    }
    return true;
}

// Begins from a fresh field so that nothing of an earlier form lingers. No member is required
// here, and the results of the single reads are ignored on purpose, so the parser always succeeds.
bool ParseEulaField(const json::Object& field, InstallForm::EulaField& out) {
    out = InstallForm::EulaField();
    ReadString(field, "url", out.url);
    ReadBool(field, "eula", out.eula);
    ReadInt(field, "error", out.error);
    return true;
}

bool ParseTomeField(const json::Object& field, InstallForm::TomeField& out) {
    out = InstallForm::TomeField();
    ReadInt(field, "error", out.error);
    ReadString(field, "tome_path", out.tome_path);
    ReadString(field, "tome_dir", out.tome_dir);
    ReadString(field, "tome_torrent", out.tome_torrent);
    return true;
}

// required_space is the one member this field cannot do without. If it is missing or no number,
// the false travels through ReadField and ParseInstallForm and the whole form is rejected.
bool ParseGameDirField(const json::Object& field, InstallForm::GameDirField& out) {
    out = InstallForm::GameDirField();
    if (!TryGetUInt64(field, "required_space", out.required_space)) return false;
    ReadString(field, "default", out.default_dir);
    ReadString(field, "dirname", out.dirname);
    ReadString(field, "game_dir", out.game_dir);
    ReadBool(field, "replace_install", out.replace_install);
    ReadInt(field, "warning", out.warning);
    ReadInt(field, "error", out.error);
    return true;
}

// The list of languages is required, though it may be an empty array. The default and chosen
// languages are optional and stay empty when the reply has none.
bool ParseLanguageField(const json::Object& field, InstallForm::LanguageField& out) {
    out = InstallForm::LanguageField();
    if (!TryGetStringList(field, "list", out.list)) return false;
    TryGetStringList(field, "default", out.default_languages);
    TryGetStringList(field, "language", out.language);
    ReadInt(field, "error", out.error);
    return true;
}

bool ParseAuthenticationKeyField(const json::Object& field, InstallForm::AuthenticationKeyField& out) {
    out = InstallForm::AuthenticationKeyField();
    TryGetStringList(field, "url", out.url);
    ReadString(field, "authentication_key", out.authentication_key);
    ReadInt(field, "error", out.error);
    return true;
}

// This wrapper and the four after it join a parser to the rule of ReadField, so a form that leaves
// a field out is still valid and gets that field's defaults.
bool ReadEulaField(const json::Object& form, const std::string& name, InstallForm::EulaField& out) {
    return ReadField(form, name, out, ParseEulaField);
}
bool ReadTomeField(const json::Object& form, const std::string& name, InstallForm::TomeField& out) {
    return ReadField(form, name, out, ParseTomeField);
}
bool ReadGameDirField(const json::Object& form, const std::string& name, InstallForm::GameDirField& out) {
    return ReadField(form, name, out, ParseGameDirField);
}
bool ReadLanguageField(const json::Object& form, const std::string& name, InstallForm::LanguageField& out) {
    return ReadField(form, name, out, ParseLanguageField);
}
bool ReadAuthenticationKeyField(const json::Object& form, const std::string& name,
                                InstallForm::AuthenticationKeyField& out) {
    return ReadField(form, name, out, ParseAuthenticationKeyField);
}

// The fields are read in this order and the first failure stops the rest. After false, out can
// hold new values in the earlier fields and old ones in the later, so it should not be used.
bool ParseInstallForm(const json::Object& form, InstallForm& out) {
    if (!ReadEulaField(form, "eula", out.eula) || !ReadTomeField(form, "tome_path", out.tome) ||
        !ReadGameDirField(form, "game_dir", out.game_dir) ||
        !ReadLanguageField(form, "language", out.language) ||
        !ReadAuthenticationKeyField(form, "authentication_key", out.authentication_key))
        return false;
    // Set to false before the read because finalized is optional: a form without it must not
    // inherit the value of the form read into out before.
    out.finalized = false;
    ReadBool(form, "finalized", out.finalized);
    return true;
}

bool ReadInstallForm(const json::Object& reply, const std::string& name, InstallForm& out) {
    const json::Object* form = Member<json::Object>(reply, name);
    return form && ParseInstallForm(*form, out);
}

// The pid is required and is read first, so a reply without it adds nothing to the launch
// arguments. The arguments come as one string here, unlike the lists in the binaries, and are
// stored as a single element without being split.
bool ParseGameSession(const json::Object& object, GameSession& out) {
    if (!ReadInt(object, "pid", out.pid)) return false;
    ReadString(object, "launch_path", out.launch_path);
    std::string arguments;
    ReadString(object, "launch_arguments", arguments);
    out.launch_arguments.push_back(arguments);
    return true;
}

// Creates the session only once the reply is known to carry one, and fills an existing session in
// place. After a reply with a session object but no pid the result is false, yet out is no longer
// null.
bool ReadGameSession(const json::Object& reply, const std::string& name, Scoped<GameSession>& out) {
    const json::Object* session = Member<json::Object>(reply, name);
    if (!session) return false;
    if (!out) out = MakeScoped<GameSession>();
    return ParseGameSession(*session, *out);
}

bool ParseBinaryInfo(const json::Object& object, BinaryInfo& out) {
    ReadString(object, "relative_path", out.relative_path);
    ReadString(object, "relative_path_64", out.relative_path_64);
    TryGetStringList(object, "launch_arguments", out.launch_arguments);
    return true;
}

// Reads straight into the record, without the scratch values and change tracking of
// MergeServerData. No member is required, so the result is always true, even for an empty object.
bool ParseServerData(const json::Object& body, ServerData& out) {
    ReadString(body, "install_dir", out.install_dir);
    ReadString(body, "local_version", out.local_version);
    ReadString(body, "current_version", out.current_version);
    ReadString(body, "selected_locale", out.selected_locale);
    ReadBool(body, "supports_multibox", out.supports_multibox);
    TryGetStringList(body, "display_locales", out.display_locales);
    TryGetStringList(body, "installed_locales", out.installed_locales);
    ReadBool(body, "playable", out.playable);
    ReadBool(body, "needs_rebase", out.needs_rebase);
    TryGetUInt64(body, "last_played", out.last_played);
    ReadBool(body, "background_download_available", out.background_download_available);
    ReadBool(body, "background_download_complete", out.background_download_complete);
    ReadDouble(body, "update_progress", out.update_progress);
    ReadBool(body, "download_complete", out.download_complete);
    ReadBool(body, "patch_application_complete", out.patch_application_complete);
    ReadString(body, "branch", out.branch);
    int32_t method = out.update_method;
    // A first reading keeps the record's value for a text it does not know.
    if (ReadUpdateMethod(body, method) && method != UPDATE_METHOD_NONE) out.update_method = method;
    TryGetBinaries(body, "binaries", out.binaries);
    // The launch paths and arguments at the top level of the body form the default entry, which
    // sits in the same map as the named binaries. It is stored even when the reply has none of
    // them, so the map always holds that entry after a first reading.
    BinaryInfo entry;
    ReadDefaultBinary(body, entry, nullptr);
    out.binaries[""] = entry;
    return true;
}

// Takes over only what the reply carries and what differs from the record. The result tells the
// caller whether there is news, so a reply repeating known values gives false.
bool MergeServerData(const json::Object& body, ServerData& kept) {
    bool changed = false;
    MergeField(body, "install_dir", kept.install_dir, changed, ReadString);
    MergeField(body, "local_version", kept.local_version, changed, ReadString);
    MergeField(body, "current_version", kept.current_version, changed, ReadString);
    MergeField(body, "selected_locale", kept.selected_locale, changed, ReadString);
    MergeField(body, "supports_multibox", kept.supports_multibox, changed, ReadBool);
    MergeField(body, "display_locales", kept.display_locales, changed, TryGetStringList);
    MergeField(body, "installed_locales", kept.installed_locales, changed, TryGetStringList);
    MergeField(body, "playable", kept.playable, changed, ReadBool);
    MergeField(body, "needs_rebase", kept.needs_rebase, changed, ReadBool);
    MergeField(body, "last_played", kept.last_played, changed, TryGetUInt64);
    MergeField(body, "background_download_available", kept.background_download_available, changed, ReadBool);
    MergeField(body, "background_download_complete", kept.background_download_complete, changed, ReadBool);
    MergeDouble(body, "update_progress", kept.update_progress, changed);
    MergeField(body, "download_complete", kept.download_complete, changed, ReadBool);
    MergeField(body, "patch_application_complete", kept.patch_application_complete, changed, ReadBool);
    MergeField(body, "branch", kept.branch, changed, ReadString);
    // Here a text that is not known does count: it sets UPDATE_METHOD_NONE and is a change if the
    // record held something else. ParseServerData ignores such a text instead.
    int32_t method = 0;
    if (ReadUpdateMethod(body, method) && method != kept.update_method) {
        kept.update_method = method;
        changed = true;
    }
    // The binaries are compared and replaced as one map, not entry by entry, so a binary that the
    // reply no longer lists disappears from the record. The default entry is put in before the
    // comparison because the kept map has it too; without it an unchanged reply would look like a
    // change.
    std::map<std::string, BinaryInfo> binaries;
    const bool ok = TryGetBinaries(body, "binaries", binaries);
    BinaryInfo entry;
    bool any = false;
    ReadDefaultBinary(body, entry, &any);
    if (ok || any) {
        binaries[""] = entry;
        if (binaries != kept.binaries) {
            kept.binaries = std::move(binaries);
            changed = true;
        }
    }
    return changed;
}

bool MergeInstallProgress(const json::Object& body, InstallProgressInfo& kept) {
    // Must come before the merge of "error", which overwrites the value. If the record has error 0
    // and the reply says 5, previous_error is 0 and error 5; after the next reply with 5 both are
    // 5. A move of previous_error alone does not count as a change.
    kept.previous_error = kept.error;
    bool changed = false;
    MergeField(body, "state", kept.state, changed, ReadInt);
    MergeField(body, "error", kept.error, changed, ReadInt);
    MergeField(body, "error_details", kept.error_details, changed, TryGetStringMap);
    MergeDouble(body, "progress", kept.progress, changed);
    MergeDouble(body, "playable_progress", kept.playable_progress, changed);
    MergeField(body, "time_playable", kept.time_playable, changed, ReadInt);
    MergeField(body, "time_complete", kept.time_complete, changed, ReadInt);
    MergeField(body, "download_rate", kept.download_rate, changed, ReadInt);
    MergeField(body, "download_remaining", kept.download_remaining, changed, TryGetUInt64);
    MergeField(body, "error_message", kept.error_message, changed, ReadString);
    std::vector<double> thresholds;
    // Handled outside MergeField because the elements are doubles and go through DoublesEqual. The
    // lists must match in length and order to count as unchanged.
    if (TryGetDoubleList(body, "thresholds", thresholds) && !DoublesEqual(thresholds, kept.thresholds)) {
        kept.thresholds = std::move(thresholds);
        changed = true;
    }
    MergeField(body, "paused", kept.paused, changed, ReadBool);
    MergeField(body, "update_applied", kept.update_applied, changed, ReadBool);
    MergeField(body, "critical_update", kept.critical_update, changed, ReadBool);
    MergeField(body, "size", kept.size, changed, TryGetUInt64);
    MergeField(body, "download_total", kept.download_total, changed, TryGetUInt64List);
    MergeField(body, "download_current", kept.download_current, changed, TryGetUInt64List);
    MergeField(body, "update_total", kept.update_total, changed, TryGetUInt64List);
    MergeField(body, "update_current", kept.update_current, changed, TryGetUInt64List);
    return changed;
}

// Goes through the JSON writer, so the result has its quotes and escapes and can be put into
// hand-built text as it is.
std::string JsonString(const std::string& text) {
    std::string out;
    json::Writer(out).Visit(json::String(text));
    return out;
}

// Writes only what the user has settled: empty texts and flags that are false are left out
// entirely, so the Agent never sees "eula" or "finalized" with the value false.
void WriteInstallFormAnswer(std::string& out, const LocalRequestInfo& info) {
    out.clear();
    json::Object answer;
    if (!info.m_gameDir.empty()) answer["game_dir"] = json::String(info.m_gameDir);
    if (info.m_eula) answer["eula"] = json::Boolean(true);
    // The primary language goes first and is skipped when it turns up again in the list: primary
    // "enUS" with the list "deDE", "enUS" gives ["enUS", "deDE"]. Without a primary language no
    // languages are written, even if the list has some.
    if (!info.m_primaryLanguage.empty()) {
        json::Array languages;
        languages.Insert(json::String(info.m_primaryLanguage));
        for (const std::string& language : info.m_languages)
            if (language != info.m_primaryLanguage) languages.Insert(json::String(language));
        answer["language"] = languages;
    }
    const std::pair<const char*, const std::string*> texts[] = {
        {"selected_locale_audio", &info.m_selectedLocaleAudio},
        {"selected_locale", &info.m_selectedLocale},
        {"shortcut", &info.m_shortcut},
        {"authentication_key", &info.m_authenticationKey},
    };
    for (const auto& [name, value] : texts)
        if (!value->empty()) answer[name] = json::String(*value);
    if (info.m_finalized) answer["finalized"] = json::Boolean(true);
    // The same m_tome text goes out under one of two names, chosen by the install type. Any other
    // type writes neither. Unlike the texts above, it is not tested for being empty.
    if (info.m_installType == INSTALL_TYPE_DISK)
        answer["tome_path"] = json::String(info.m_tome);
    else if (info.m_installType == INSTALL_TYPE_TORRENT)
        answer["tome_torrent"] = json::String(info.m_tome);
    json::Writer(out).Write_i(answer);
}

void WriteRegisterBody(std::string& out, const std::string& instructionsUrl, const std::string& instructions,
                       bool withUid, const std::string& uid) {
    out.clear();
    json::Object body;
    // A URL takes precedence and the instructions are then not looked at. Otherwise their text is
    // parsed straight into body, so its members stand at the top level beside the uid. The text
    // must be valid JSON: the reader's exceptions are not caught here and reach the caller, with
    // out already cleared.
    if (!instructionsUrl.empty())
        body["instructions_url"] = json::String(instructionsUrl);
    else
        json::Reader::Read(body, instructions);
    if (withUid) body["uid"] = json::String(uid);
    json::Writer(out).Write_i(body);
}

}  // namespace Agent
