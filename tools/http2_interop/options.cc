#include "tools/http2_interop/options.h"

namespace http2interop {

void RegisterFlags() {}

}  // namespace http2interop
