// The reload of the block library that the program begins as it starts, off the interface
// thread: lookups that come before it has ended wait for it and see the whole library, never the
// empty or a half-filled one. It is begun once per process, so this program has a test of its own.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "library_fixtures.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_catalog.hpp"
#include "storage/library_templates.hpp"
#include "storage/paths.hpp"

using namespace orvs;

namespace {

const std::string FIXTURES = std::string(ORVS_FIXTURES_DIR) + "/library";

struct LookupCase {
    std::string name;
    bool found;
};

// An entry of each section of the library, and a name that is in none.
const std::vector<LookupCase> LOOKUPS{
    {"Gate", true},        // include folder
    {"UDP_Client", true},  // network folder over the built-in template
    {"TCP_Client", true},  // built-in network template
    {"Shared", true},      // Custom folder of the resource root
    {"Mixer", true},       // Custom folder of the user, written before the start
    {"No_such_block", false},
};

void look_up_all(const char* where) {
    for (const LookupCase& c : LOOKUPS) {
        EXPECT_EQ(node_template_for_library_name(c.name).has_value(), c.found)
            << c.name << " looked up " << where;
    }
}

}  // namespace

TEST(LibraryReloadOfTheStart, EarlyLookupsWaitForTheWholeLibrary) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const std::string root = temp.path().toStdString();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root + "/config"));
    set_storage_roots(StorageRoots{FIXTURES, root + "/exe"});
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root + "/exe/block_lib/custom")));
    const FileModuleStore store;
    add_custom_block("Mixer", testing_support::custom_template("mix = 1"), store);
    // Nothing read yet: the caches hold no entry of the folders.
    ASSERT_FALSE(node_template_for_library_name("Mixer").has_value());

    begin_start_up_library_reload();
    std::vector<std::future<void>> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::async(std::launch::async, [] { look_up_all("on a worker"); }));
    }
    look_up_all("on the starting thread");
    for (std::future<void>& other : others) other.get();

    // The window takes the reload once in place of its own; a second start begins none.
    EXPECT_TRUE(take_start_up_library_reload());
    EXPECT_FALSE(take_start_up_library_reload());
    begin_start_up_library_reload();
    EXPECT_FALSE(take_start_up_library_reload());

    // A reload asked for later reads the folders again.
    add_custom_block("Blender", testing_support::custom_template("blend = 1"), store);
    reload_custom_library_templates();
    EXPECT_TRUE(node_template_for_library_name("Blender").has_value());
    set_storage_roots(std::nullopt);
}
