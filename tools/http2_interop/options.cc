/*
 * Binds the option pointers to values held in the runner's command-line table, together with their
 * defaults and help texts.
 */
#include "tools/http2_interop/options.h"

#include "testrunner/flags.h"

namespace http2interop {

void RegisterFlags() {
  testrunner::FlagSet& set = testrunner::CommandLine();
  // The address of the registered value is kept, not a copy: parsing happens after this call, and
  // a copy would stay at the default.
  serverHost = &set.String("server_host", "", "The host to test");
  serverPort = &set.Int64("server_port", 443, "The port to test");
  useTls = &set.Bool("use_tls", true, "Should TLS tests be run");
  testCase = &set.String("test_case", "", "What test cases to run");
  serverHostOverride = &set.String("server_host_override", "", "Unused");
  useTestCa = &set.Bool("use_test_ca", false, "Unused");
  defaultServiceAccount = &set.String("default_service_account", "", "Unused");
  oauthScope = &set.String("oauth_scope", "", "Unused");
  serviceAccountKeyFile = &set.String("service_account_key_file", "", "Unused");
}

}  // namespace http2interop
