#pragma once
// Certificates made for one test: a self-signed server certificate that its
// clients are told to trust, and a way to make every program of a sandbox
// trust it through the system's own store.

#include <filesystem>
#include <string>

#include "fenlatch_core/result.hpp"

namespace fenlatch_test {

// Writes <dir>/key.pem and <dir>/cert.pem: a self-signed certificate for
// `host` and 127.0.0.1.
fenlatch_core::Status make_test_certificate(const std::filesystem::path& dir, const std::string& host);

// Adds `cert` to the system's trusted roots for every process of the calling
// sandbox: a copy of the trust bundle with the certificate appended is
// bind-mounted over the original in the sandbox's own mount namespace, so
// programs that trust only the system's roots accept the test server and the
// machine's file never changes. Refused outside the sandbox.
fenlatch_core::Status trust_certificate_in_sandbox(const std::filesystem::path& cert);

}  // namespace fenlatch_test
