// The status port of a connection block and which of its values mean connected: the shared
// table that the engine's tests walk too, the value in the form it crosses from the engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_tables.hpp"
#include "core/runtime_wire.hpp"
#include "ui/runtime_port_status.hpp"

using namespace orvs;
using namespace orvs::test_support;

namespace {

class StatusCase : public ::testing::TestWithParam<TableCase> {};

std::vector<TableCase> status_cases() {
    return load_table_cases([](const std::string& table) { return table == "connection_status"; });
}

}  // namespace

TEST_P(StatusCase, Holds) {
    static const CaseFunctions functions{
        {"connection_status_output_name",
         [](const Call& c) {
             return Result{connection_status_port_name(c.node(0)).value_or(std::string())};
         }},
        {"status_value_connected",
         [](const Call& c) {
             return Result{status_value_connected(runtime_value_from_wire(c.arg(1)))};
         }},
    };
    run_table_case(GetParam(), functions);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusCase, ::testing::ValuesIn(status_cases()), case_test_name);

// The window colours the status port of connection blocks only, whatever their type is called.
TEST(ConnectionStatusPort, BelongsToConnectionBlocksOnly) {
    Node node;
    node.params = Json{{"connection_type", "tcp"}};
    node.outputs = {"rx", "status"};
    for (const char* type : {"connection", "  Подключения", "TCP_Client"}) {
        node.block_type = type;
        EXPECT_EQ(connection_status_port_name(node), std::optional<std::string>("status")) << type;
    }
    for (const char* type : {"logic", "init", ""}) {
        node.block_type = type;
        EXPECT_EQ(connection_status_port_name(node), std::nullopt) << type;
    }
}
