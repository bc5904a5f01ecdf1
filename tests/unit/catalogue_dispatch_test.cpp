// The catalogue against the dispatch table: every tool the model is offered can be run, with the
// parameters the schema names, in the schema's order. A schema whose parameter is renamed would
// have the model send arguments that the dispatcher never finds.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivopylib.h"
#include "tools/dispatch.hpp"
#include "util/owners.hpp"

namespace {

struct OfferedTool {
    std::string name;
    bool has_parameters = false;  // a "parameters" object is present
    std::vector<std::string> properties;  // keys of "properties", in order
    std::vector<std::string> required;
};

OfferedTool read_schema(json_object* schema) {
    OfferedTool tool;
    json_object *function = nullptr, *name = nullptr, *parameters = nullptr;
    json_object_object_get_ex(schema, "function", &function);
    json_object_object_get_ex(function, "name", &name);
    tool.name = json_object_get_string(name);
    json_object_object_get_ex(function, "parameters", &parameters);
    tool.has_parameters = json_object_is_type(parameters, json_type_object);
    json_object *properties = nullptr, *required = nullptr;
    json_object_object_get_ex(parameters, "properties", &properties);
    json_object_object_get_ex(parameters, "required", &required);
    if (properties) {
        json_object_object_foreach(properties, key, value) {
            (void)value;
            tool.properties.emplace_back(key);
        }
    }
    for (size_t i = 0; required && i < json_object_array_length(required); ++i)
        tool.required.emplace_back(json_object_get_string(json_object_array_get_idx(required, i)));
    return tool;
}

const kivo::DispatchRow* row_named(const std::string& name) {
    for (const kivo::DispatchRow& row : kivo::dispatch_table())
        if (name == row.name) return &row;
    return nullptr;
}

void expect_runnable(const OfferedTool& tool) {
    SCOPED_TRACE(tool.name);
    const kivo::DispatchRow* row = row_named(tool.name);
    ASSERT_NE(row, nullptr) << "offered, but no dispatch row runs it";
    std::vector<std::string> read(row->parameters.begin(), row->parameters.begin() + row->parameter_count);
    // Even a tool without parameters offers an object schema: the service refuses a null one.
    EXPECT_TRUE(tool.has_parameters);
    EXPECT_EQ(tool.properties, read) << "the schema's parameters are not those the dispatcher reads";
    EXPECT_EQ(tool.required, read);
}

TEST(CatalogueAgainstDispatch, EveryOfferedToolRunsWithTheSchemasParameters) {
    kivo::Json catalogue(tools_descriptions());
    ASSERT_TRUE(catalogue);
    ASSERT_EQ(json_object_array_length(catalogue.get()), 16u);
    std::vector<std::string> offered;
    for (size_t i = 0; i < json_object_array_length(catalogue.get()); ++i) {
        OfferedTool tool = read_schema(json_object_array_get_idx(catalogue.get(), i));
        offered.push_back(tool.name);
        expect_runnable(tool);
    }
    // The one row that is dispatched but not offered still matches its own builder.
    kivo::Json recursive(tool_description_directory_rglob());
    expect_runnable(read_schema(recursive.get()));
    for (const kivo::DispatchRow& row : kivo::dispatch_table()) {
        const bool is_offered = std::find(offered.begin(), offered.end(), row.name) != offered.end();
        EXPECT_EQ(is_offered, std::string(row.name) != "directory_rglob") << row.name;
    }
}

}  // namespace
