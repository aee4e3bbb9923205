// The program's own command-line options.
#ifndef HTTP2_INTEROP_OPTIONS_H_
#define HTTP2_INTEROP_OPTIONS_H_

#include <cstdint>
#include <string>

namespace http2interop {

// RegisterFlags adds the program's nine options to the process-wide option
// table. The entry calls it once at start-up, after the runner registered its
// own. Afterwards the pointers below refer to the options' current values,
// which the command-line parser overwrites; only InteropCtx reads them.
void RegisterFlags();

inline const std::string* serverHost = nullptr;
inline const int64_t* serverPort = nullptr;
inline const bool* useTls = nullptr;
inline const std::string* testCase = nullptr;
inline const std::string* serverHostOverride = nullptr;
inline const bool* useTestCa = nullptr;
inline const std::string* defaultServiceAccount = nullptr;
inline const std::string* oauthScope = nullptr;
inline const std::string* serviceAccountKeyFile = nullptr;

}  // namespace http2interop

#endif  // HTTP2_INTEROP_OPTIONS_H_
