#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "branding.hpp"

// The C++ constants are generated from the engine package's module; both must say the same.
TEST(Branding, MatchesEnginePackage) {
    std::ifstream in(std::string(ORVS_PYTHON_DIR) + "/orvs_app/branding.py");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(std::string("APP_DISPLAY_NAME = \"") + orvs::APP_DISPLAY_NAME + "\""),
              std::string::npos);
    EXPECT_NE(text.str().find(std::string("APP_SUBTITLE = \"") + orvs::APP_SUBTITLE + "\""),
              std::string::npos);
    EXPECT_STREQ(orvs::APP_DISPLAY_NAME, "ORVS-L");
    // The two composed names are written in the module as compositions, not as literals.
    EXPECT_NE(text.str().find("APP_WINDOW_TITLE = APP_DISPLAY_NAME + \" - \" + APP_SUBTITLE"),
              std::string::npos);
    EXPECT_STREQ(orvs::APP_WINDOW_TITLE, "ORVS-L - Vornhelm");
    EXPECT_STREQ(orvs::APP_DESKTOP_HEADER, "ORVS-L Desktop");
}
