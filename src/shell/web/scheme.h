// The local pages' scheme: brisko-app://app/… answered from the embedded page files.
#pragma once

#include <webkit2/webkit2.h>

#include "context/assets.h"

namespace brisko {

// Registers the scheme on the context, secure and CORS-enabled, serving from `table`, which must
// outlive the context. HTML answers carry a real Content-Security-Policy header.
void register_local_scheme(WebKitWebContext* context, const AssetTable& table);

}  // namespace brisko
