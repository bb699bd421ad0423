// The vocabulary of every analytics event: the named parameter records, the session header, the sink
// options, the sink interface each destination implements, and the per-event logger that feeds sinks
// and dispatches them when it goes out of scope.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oxa::analytics {

class RequestProcessor;

struct StringParam {
    std::string name;
    std::string value;
};

struct Int32Param {
    std::string name;
    int32_t value = 0;
};

struct Int64Param {
    std::string name;
    int64_t value = 0;
};

struct BoolParam {
    std::string name;
    bool value = false;
};

struct CustomVariable {
    int32_t first = 0;
    std::string name;
    int32_t second = 0;
    std::string value;
};

struct CustomVariablesParam {
    std::string name = "custom_variables";
    std::vector<CustomVariable> values;
};

// What no sink of this system takes; the reserved setters carry it unchanged.
struct ReservedParam {
    std::string name;
    std::string value;
};

// Per-session data that every event carries.
struct SessionHeader {
    bool igrMode = false;
    int64_t sessionId = -1;  // the session text as a decimal number; -1 when it is none
    int64_t userId = 0;      // never set; stays 0
    std::string version;
    std::string gameLocale;
    std::string geoCountry;
    std::string clientId;
};

struct SinkOptions {
    bool enabled = true;        // Dispatch sends nothing unless set
    bool logPackets = false;    // the "request sent" line carries the message text
    bool logResponses = false;  // the response's status is logged
};

// One destination of events. Every operation but the destructor does nothing here, so a sink overrides
// only what it uses; setters may come in any order and more than once.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void SetOptions(const SinkOptions&) {}
    virtual void SetHitType(const std::string&) {}
    virtual void SetInt32Param(const Int32Param&) {}
    virtual void SetReserved1(ReservedParam&) {}
    virtual void SetReserved2(ReservedParam&) {}
    virtual void SetInt64Param(const Int64Param&) {}
    virtual void SetReserved3(ReservedParam&) {}
    virtual void SetReserved4(ReservedParam&) {}
    virtual void SetBoolParam(const BoolParam&) {}
    virtual void SetStringParam(const StringParam&) {}
    virtual void SetCustomVariables(const CustomVariablesParam&) {}
    virtual void SetSessionHeader(const SessionHeader&) {}
    // Builds the request and queues it on processor; never waits for the network.
    virtual void Dispatch(RequestProcessor*) {}
};

// One event under construction, on the stack of one thread. The destructor dispatches every sink
// (through the process's analytics instance, when there is one) and releases them.
class Logger {
public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Adds a fresh sink of a registered type; an unknown type is logged and skipped. Without the
    // analytics instance nothing is added.
    Logger& AddSinkType(const std::string& type);
    // Gives sink the instance's options (when there is an instance) and appends it.
    Logger& AddSink(const std::shared_ptr<Sink>& sink);

    Logger& SetHitType(const std::string& type);
    Logger& SetInt32Param(const Int32Param& param);
    Logger& SetInt64Param(const Int64Param& param);
    Logger& SetBoolParam(const BoolParam& param);
    Logger& SetStringParam(const StringParam& param);
    Logger& SetCustomVariables(const CustomVariablesParam& param);
    Logger& SetSessionHeader(const SessionHeader& header);

private:
    std::vector<std::shared_ptr<Sink>> m_sinks;
};

}  // namespace oxa::analytics
