// The program's code-signature check pointed at test keys. Header-only, unlike the rest of the test kit:
// it sets the base library's policy, and only suites that link that library include it.
#pragma once

#include <string>

#include "base/Process.h"
#include "testkit/testkit.h"

namespace testkit {

// One set of CodeSigningKeys for the whole test program, made on first use (the signing tool is slow).
inline const CodeSigningKeys& SharedCodeSigningKeys() {
    static const CodeSigningKeys keys;
    return keys;
}

// While it lives, the check trusts the CA in caFile (by default the shared keys' ca.pem) and the
// publisher "Quillmar"; the policy in force before comes back when it goes.
class ScopedCodeSigningPolicy {
public:
    explicit ScopedCodeSigningPolicy(const std::string& caFile = SharedCodeSigningKeys().Path() + "/ca.pem") {
        Quillmar::Process::GetCodeSignaturePolicy(&m_anchors, &m_publisher);
        Quillmar::Process::SetCodeSignaturePolicy(caFile, "Quillmar");
    }
    ~ScopedCodeSigningPolicy() { Quillmar::Process::SetCodeSignaturePolicy(m_anchors, m_publisher); }
    ScopedCodeSigningPolicy(const ScopedCodeSigningPolicy&) = delete;
    ScopedCodeSigningPolicy& operator=(const ScopedCodeSigningPolicy&) = delete;

private:
    std::string m_anchors, m_publisher;
};

}  // namespace testkit
