#pragma once

namespace orvs {

// The product's short display name and subtitle; fixed, never changed at run time.
extern const char* const APP_DISPLAY_NAME;
extern const char* const APP_SUBTITLE;

}  // namespace orvs
