#pragma once

namespace orvs {

// The product's short display name and subtitle, the main window's title ("ORVS-L - Vornhelm")
// and the About dialog's header ("ORVS-L Desktop"); fixed, never changed at run time.
extern const char* const APP_DISPLAY_NAME;
extern const char* const APP_SUBTITLE;
extern const char* const APP_WINDOW_TITLE;
extern const char* const APP_DESKTOP_HEADER;

}  // namespace orvs
