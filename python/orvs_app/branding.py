"""Product name constants."""

APP_DISPLAY_NAME = "ORVS-L"
APP_SUBTITLE = "Vornhelm"
