// The player script generator: the rendering rules case by case, the header, one expansion for
// body and JSON, and that every script compiles with nothing of a block at module level.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <random>
#include <regex>

#include "blocks/enable.hpp"
#include "blocks/module_expand.hpp"
#include "core/block_function_check.hpp"
#include "embedded_python_environment.hpp"
#include "memory_module_store.hpp"
#include "models/json_writer.hpp"
#include "models/language.hpp"
#include "player/codegen.hpp"
#include "player/runtime_bundle.hpp"

namespace pyb = pybind11;
using namespace orvs;
using namespace orvs::codegen;

namespace {

// The generator takes its compile check as a parameter; the tests pass this one to decide whether
// a literal or a block's code may stand as written.
const BlockFunctionCheck CHECK = [](std::string_view s) { return block_function_compiles(s); };

// Fields not listed here keep their defaults; a test that needs stored inputs sets store_in_db on
// the returned node.
Node make_node(std::string id, std::string title, std::string type, std::vector<std::string> inputs,
               std::vector<std::string> outputs, std::string code = {},
               Json params = Json::object()) {
    Node n;
    n.id = std::move(id);
    n.title = std::move(title);
    n.block_type = std::move(type);
    n.inputs = std::move(inputs);
    n.outputs = std::move(outputs);
    n.code = std::move(code);
    n.params = std::move(params);
    return n;
}

// The direction runs from a source output to a target input, both given by node id and port name.
// Neither end is checked, which lets tests build links to nodes that do not exist.
Link make_link(std::string id, std::string from, std::string from_port, std::string to,
               std::string to_port, bool commented = false) {
    Link l;
    l.id = std::move(id);
    l.source_node_id = std::move(from);
    l.source_port = std::move(from_port);
    l.target_node_id = std::move(to);
    l.target_port = std::move(to_port);
    l.commented = commented;
    return l;
}

// The names and enable-ruled nodes the generator renders a project with.
std::pair<ScriptNames, std::vector<Node>> prepared(const Project& project) {
    // Names are chosen with the template names already reserved, so that a block titled "sys"
    // cannot take the place of the import.
    ScriptNames script = _script_names(project, reserved_script_names(PlayerTemplates::load()));
    std::vector<Node> rendered;
    for (const Node& node : project.nodes) {
        // Rendering works on nodes that already have their enable input, so the extra argument
        // shows up in signatures and calls alike. The order of project.nodes is kept, because the
        // renderers find a node by its index.
        rendered.push_back(ensure_logic_enable_input(node, EmptyModuleStore()));
    }
    return {script, rendered};
}

// Checks a script in the embedded interpreter: compile(), the device's grammar, and its module
// level: the template statements in order with one async def per block in between.
constexpr const char* SCRIPT_CHECK = R"(
import ast, warnings

HEADER_NAMES = ("_ORVS_PROJECT_B64", "_LIGHT_RUNTIME_ZLIB_B64", "_ORVS_LOG_LANGUAGE")

def script_shape(script, templates, blocks):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        compile(script, "prog1.py", "exec", dont_inherit=True)
        tree = ast.parse(script, feature_version=(3, 9))
    body = tree.body
    preamble = ast.parse(templates[0]).body
    rest = [s for t in templates[1:] for s in ast.parse(t).body]
    defs = body[len(preamble):len(preamble) + blocks]
    problems = []
    if [ast.dump(s) for s in body[:len(preamble)]] != [ast.dump(s) for s in preamble]:
        problems.append("preamble differs")
    if not all(isinstance(s, ast.AsyncFunctionDef) for s in defs) or len(defs) != blocks:
        problems.append("not one async def per block")
    tail = body[len(preamble) + blocks:]
    def shape(statement):
        # the header's values vary; its names do not
        if (isinstance(statement, ast.Assign) and len(statement.targets) == 1
                and getattr(statement.targets[0], "id", "") in HEADER_NAMES):
            return "header " + statement.targets[0].id
        return ast.dump(statement)
    if [shape(s) for s in tail] != [shape(s) for s in rest]:
        problems.append("statements after the blocks differ from the templates: %d vs %d"
                        % (len(tail), len(rest)))
    return "; ".join(problems)
)";

// Returns an empty string for a good script and a description of the problem otherwise. The first
// template must precede the block functions and the others follow them, so blocks has to be the
// exact number of functions expected. The script is compiled by the running interpreter and also
// parsed with the Python 3.9 grammar, which rejects match statements.
std::string script_shape(const std::string& script, const std::vector<std::string>& templates,
                         std::size_t blocks) {
    pyb::gil_scoped_acquire gil;
    pyb::dict scope;
    // The scope is a fresh dict, so the built-in functions the check calls, such as compile and
    // getattr, are put in by hand and nothing carries over between calls.
    scope["__builtins__"] = pyb::module_::import("builtins");
    pyb::exec(SCRIPT_CHECK, scope);
    // Running the check's own source stays outside the try: an error there is a broken test and
    // must not be reported as a script that does not compile.
    try {
        return scope["script_shape"](script, templates, blocks).cast<std::string>();
    } catch (const pyb::error_already_set& e) {
        return std::string("does not compile: ") + e.what();
    }
}

// What the header's three assignments look like when the body is left out.
const std::string HEADER_STAND_IN =
    "_ORVS_PROJECT_B64 = \"x\"\n_LIGHT_RUNTIME_ZLIB_B64 = \"x\"\n_ORVS_LOG_LANGUAGE = \"ru\"\n";

}  // namespace

TEST(PlayerCodegen, Identifiers) {
    // Characters outside ASCII letters, digits and underscore become one underscore each, so the
    // five letters of "Лампа" give five. A leading digit gets an underscore in front, a keyword
    // gets _value behind it, and a blank title falls back to the second argument. "é1" turns into
    // "_1", which no longer starts with a digit and needs no further prefix. "match" stays, being
    // a keyword only in certain positions.
    const std::vector<std::pair<std::string, std::string>> cases = {{"class", "class_value"},
                                                                    {"1st", "_1st"},
                                                                    {"Lamp on", "Lamp_on"},
                                                                    {"", "block"},
                                                                    {"   ", "block"},
                                                                    {"Лампа", "_____"},
                                                                    {"True", "True_value"},
                                                                    {"None", "None_value"},
                                                                    {"match", "match"},
                                                                    {"a-b.c", "a_b_c"},
                                                                    {"_x", "_x"},
                                                                    {"9", "_9"},
                                                                    {" x ", "x"},
                                                                    {"é1", "_1"}};
    for (const auto& [title, expected] : cases)
        EXPECT_EQ(_safe_identifier(title, "block"), expected) << title;
    // An empty port name still needs a variable, and "port" is its fallback.
    EXPECT_EQ(_port_var(""), "port");
    EXPECT_EQ(_port_var("in-1"), "in_1");

    Project project;
    // The titles serve as ids as well, so two nodes share the id "Lamp" and still have to receive
    // different function names.
    for (const char* title : {"Lamp", "Lamp", "", "sys", "class", "Lamp_1", "wait", "value"}) {
        project.nodes.push_back(make_node(title, title, "logic", {}, {}));
    }
    const auto reserved = reserved_script_names(PlayerTemplates::load());
    // what the script defines or imports, the built-ins it and the block functions use
    for (const char* name :
         {"sys", "os", "asyncio", "wait", "repeat", "_DB", "_orvs_try_tcp_debug",
          "_ORVS_PROJECT_B64", "__name__", "__builtins__", "str", "json", "globals", "hasattr",
          "OSError", "annotations", "Path", "_ORVS_DB_CLASS", "_orvs_db_error"}) {
        EXPECT_TRUE(reserved.count(name)) << name;
    }
    // and nothing else: locals, parameters, attributes and keyword arguments stay free
    for (const char* name : {"value", "text", "port", "data", "start", "key", "name", "line",
                             "kind", "message", "client", "loop", "encoding", "this", "zip"}) {
        // Reserving too much would do harm as well: these names would gain needless suffixes in
        // the generated functions.
        EXPECT_FALSE(reserved.count(name)) << name;
    }
    // Names are given in node order and a clash appends a number. The second "Lamp" becomes
    // Lamp_1, so the later block titled "Lamp_1" finds its name taken and becomes Lamp_1_1. "sys"
    // and "wait" clash with the script itself, "class" is changed before any clash is looked for,
    // and "value" stays as it is.
    EXPECT_EQ(_build_function_names(project, reserved),
              (std::vector<std::string>{"Lamp", "Lamp_1", "block", "sys_1", "class_value",
                                        "Lamp_1_1", "wait_1", "value"}));
}

// The name scan of the templates agrees with Python's own reading of them.
TEST(PlayerCodegen, ReservedNamesAreThoseThatPythonFindsInTheTemplates) {
    // The GIL is held for the whole test, since the Python objects in scope are used and released
    // until its end.
    pyb::gil_scoped_acquire gil;
    pyb::dict scope;
    scope["__builtins__"] = pyb::module_::import("builtins");
    // module_level records the name of a function or class but does not enter it, because names
    // assigned inside are local; lambdas and comprehensions are skipped for the same reason.
    // Branches and try blocks are entered, as they open no scope. An import counts by its alias,
    // or by the first part of a dotted name. builtins_used walks through every scope, since a
    // function body also looks its built-ins up by name.
    pyb::exec(R"(
import ast, builtins

def module_level(source):
    names = set()
    def visit(node):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                names.add(child.name)
                continue
            if isinstance(child, (ast.Lambda, ast.comprehension)):
                continue
            if isinstance(child, ast.Name) and isinstance(child.ctx, ast.Store):
                names.add(child.id)
            elif isinstance(child, ast.alias):
                names.add((child.asname or child.name).split(".")[0])
            elif isinstance(child, ast.ExceptHandler) and child.name:
                names.add(child.name)
            visit(child)
    visit(ast.parse(source))
    names.discard("*")
    return sorted(names)

def builtins_used(source):
    return sorted({node.id for node in ast.walk(ast.parse(source))
                   if isinstance(node, ast.Name) and hasattr(builtins, node.id)
                   and not node.id.startswith("_")})

public_builtins = sorted(name for name in dir(builtins) if not name.startswith("_"))
)",
              scope);
    // A std::set iterates in ascending order, which agrees with Python's sorted() for these names,
    // so the lists can be compared element by element.
    const auto sorted_list = [](const std::set<std::string>& names) {
        return std::vector<std::string>(names.begin(), names.end());
    };
    const PlayerTemplates templates = PlayerTemplates::load();
    // The templates are compared one at a time, and a failure prints the first 200 characters to
    // show which one it was.
    for (const std::string* text :
         {&templates.preamble, &templates.debug_bridge, &templates.main_section}) {
        EXPECT_EQ(sorted_list(python_module_level_names(*text)),
                  scope["module_level"](*text).cast<std::vector<std::string>>())
            << text->substr(0, 200);
        EXPECT_EQ(sorted_list(python_builtins_used(*text)),
                  scope["builtins_used"](*text).cast<std::vector<std::string>>())
            << text->substr(0, 200);
    }
    // The expected list comes from the running interpreter, so the constant must be sorted and
    // must match that Python version's public built-ins exactly.
    EXPECT_EQ(std::vector<std::string>(py::PYTHON_BUILTINS.begin(), py::PYTHON_BUILTINS.end()),
              scope["public_builtins"].cast<std::vector<std::string>>());
}

TEST(PlayerCodegen, ParameterLiterals) {
    // Plain integers and decimals are copied, and so is text that is one complete quoted literal;
    // everything else is quoted again. 007 is no valid Python integer and becomes text, while 00
    // and 007.5 are valid and stay. 1e3 and 0x10 become text although Python could read them. Text
    // that merely begins and ends with a quote, such as 'a'b' or three statements joined by
    // semicolons, must end up inside a single string. Blank text gives None, but a JSON null gives
    // the string 'None'.
    const std::vector<std::pair<Json, std::string>> cases = {
        {"", "None"},
        {"  ", "None"},
        {"TRUE", "True"},
        {"false", "False"},
        {"-12", "-12"},
        {"3.50", "3.50"},
        {"007.5", "007.5"},
        {"00", "00"},
        {"'x'", "'x'"},
        {"\"it's\"", "\"it's\""},
        {"'a\\'b'", "'a\\'b'"},
        {"'\\x41'", "'\\x41'"},
        {"1e3", "'1e3'"},
        {"0x10", "'0x10'"},
        {"abc", "'abc'"},
        {"007", "'007'"},
        {"-007", "'-007'"},
        {"'", "\"'\""},
        {"'a'b'", "\"'a'b'\""},
        {"\"x'", "'\"x\\''"},
        {"'a\nb'", "\"'a\\nb'\""},
        {"'abc\\'", "\"'abc\\\\'\""},
        {"'\\N{no such name}'", "\"'\\\\N{no such name}'\""},
        {"'a'; import os; 'b'", "\"'a'; import os; 'b'\""},
        {"'''x'''", "\"'''x'''\""},
        {5, "5"},
        {1.5, "1.5"},
        {true, "True"},
        {nullptr, "'None'"},
        {Json::array({1, "a"}), "\"[1, 'a']\""},
        {std::string(4301, '1'), "'" + std::string(4301, '1') + "'"},
    };
    // The last case has 4301 digits, one more than CPython by default converts from decimal text
    // to an integer. Unquoted, that literal would keep the whole script from compiling.
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(_literal_value(value, CHECK), expected) << value.dump();
    }
}

TEST(PlayerCodegen, UserCode) {
    // Blank lines at both ends are dropped, tabs become four spaces, the common indent is removed
    // and one level of four spaces is added. So "\tx = 1" ends at four spaces and the doubly
    // tabbed line at eight. CRLF and lone CR count as line ends. Code with nothing left becomes
    // pass, because a Python function needs a body.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "    pass"},
        {"\n \n\t\n", "    pass"},
        {"x = 1", "    x = 1"},
        {"\tx = 1\n\tif x:\n\t\ty = 2", "    x = 1\n    if x:\n        y = 2"},
        {"    a = 1\n\n    b = 2", "    a = 1\n    \n    b = 2"},
        {"\n\nx\n\n", "    x"},
        {"a\r\nb\rc", "    a\n    b\n    c"},
        {"  a\n    b", "    a\n      b"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(_render_user_code(code), expected) << code;
    // The second argument counts levels of four spaces, and empty lines are indented like the
    // others.
    EXPECT_EQ(_indent("a\n\nb", 2), "        a\n        \n        b");
}

TEST(PlayerCodegen, DownstreamCalls) {
    Project project;
    // The outputs include a name that is no identifier and an empty one, to show how each appears
    // as an argument.
    project.nodes = {make_node("a", "A", "logic", {}, {"out_1", "out-2", ""}),
                     make_node("b", "B", "logic", {"in_1", "in_2"}, {}),
                     make_node("c", "C", "logic", {"x"}, {}),
                     make_node("e", "E", "init", {}, {"out_1"})};
    // Links 1 and 2 feed the same input, link 2 being commented. Link 3 ends at a node without
    // inputs, link 4 at a missing node, link 5 starts at the unnamed output, and link 6 leaves
    // from B and must not appear among A's calls.
    project.links = {make_link("1", "a", "out_1", "b", "in_1"),
                     make_link("2", "a", "out-2", "b", "in_1", true),
                     make_link("3", "a", "out_1", "e", "whatever"),
                     make_link("4", "a", "out_1", "gone", "in_1"),
                     make_link("5", "a", "", "c", "x"),
                     make_link("6", "b", "out_1", "c", "x")};
    const auto [script, rendered] = prepared(project);
    const BlockNames names = _block_names(rendered[0], script);
    // The unnamed output stays empty in this list; the variable name "port" appears when a call
    // has to pass it.
    EXPECT_EQ(names.outputs, (std::vector<std::string>{"out_1", "out_2", ""}));
    // a list for two links into one input, None for an input without one (enable included),
    // commented links too, no arguments for a target without inputs, missing targets skipped
    EXPECT_EQ(_build_downstream_calls(rendered[0], names, rendered, script),
              (std::vector<std::string>{"await B(None, [out_1, out_2], None)", "await E()",
                                        "await C(None, port)"}));
}

TEST(PlayerCodegen, BlockFunctions) {
    Project project;
    // The ports are chosen to collide. "in-1" and "in_1" both map to in_1, so the second input
    // becomes in_1_1, the output "in_1" becomes in_1_2 and the parameter "in-1" becomes in_1_3.
    // Inputs are named first, then outputs, then parameters, although parameters are printed
    // before outputs.
    Node logic = make_node("l", "Lamp", "logic", {"in-1", "in_1"}, {"out_1", "", "in_1"},
                           "ctx.outputs['out_1'] = 1", Json{{"class", "'x'"}, {"in-1", "7"}});
    // store_in_db holds port names, not variable names: "in_1" means the second input, whose
    // variable is in_1_1.
    logic.store_in_db = {"in_1"};
    // The index passed to the render calls below is the position in this list, so reordering it
    // changes which block they render.
    project.nodes = {logic,
                     make_node("c", "C", "custom", {"in_1"}, {"out_1"}, "print(1)"),
                     make_node("i", "I", "init", {}, {"out_1", "", "out_2"}, "ignored()"),
                     make_node("j", "J", "init", {}, {}, "\tboot()"),
                     make_node("k", "K", "connection", {}, {"rx", "status"}, ""),
                     make_node("m", "M", "module", {"in_1"}, {"out_1"}, "never()")};
    project.links = {make_link("1", "i", "out_1", "l", "in_1")};
    const auto [script, rendered] = prepared(project);
    // State lives in attributes of the function object. The first call discards the passed inputs
    // and loads the stored one; later calls replace a None input with its last value. The database
    // key uses the port name while the value comes from in_1_1. Saving comes before the enable
    // test, so a disabled block still remembers and stores its inputs, but skips its parameters
    // and user code.
    EXPECT_EQ(_render_logic_block(0, project, rendered, script, CHECK),
              "async def Lamp(enable, in_1, in_1_1):\n"
              "    this = globals()[sys._getframe().f_code.co_name]\n"
              "    if not hasattr(this, \"_start_init\"):\n"
              "        this._start_init = 1\n"
              "        enable = None\n"
              "        in_1 = None\n"
              "        in_1_1 = _db_get('Lamp', 'in_1', None)\n"
              "    if enable is None and hasattr(this, 'enable'):\n"
              "        enable = this.enable\n"
              "    this.enable = enable\n"
              "    if in_1 is None and hasattr(this, 'in_1'):\n"
              "        in_1 = this.in_1\n"
              "    this.in_1 = in_1\n"
              "    if in_1_1 is None and hasattr(this, 'in_1_1'):\n"
              "        in_1_1 = this.in_1_1\n"
              "    this.in_1_1 = in_1_1\n"
              "    _db_set('Lamp', 'in_1', in_1_1)\n"
              "    if not _orvs_enable_running(enable):\n"
              "        return\n"
              "    # Параметры блока\n"
              "    class_value = 'x'\n"
              "    in_1_3 = 7\n"
              "    # Значения выходов заполняются пользовательским кодом\n"
              "    out_1 = None\n"
              "    in_1_2 = None\n"
              "    # Пользовательская часть\n"
              "    ctx.outputs['out_1'] = 1\n");
    // The two lines shared by the non-logic functions are built once, with the block type as the
    // only difference.
    const auto head = [](const std::string& name) {
        return "    this = globals()[sys._getframe().f_code.co_name]\n    this.block_type = '" +
               name + "'\n";
    };
    // A custom block gets the enable test and its own code, but no remembered inputs and no
    // variable for out_1.
    EXPECT_EQ(_render_non_logic_block(1, project, rendered, script, CHECK),
              "async def C(enable, in_1):\n" + head("custom") +
                  "    # Кастомный блок: чистый Python без автодополнений\n"
                  "    if not _orvs_enable_running(enable):\n        return\n    print(1)\n");
    // An init block with outputs sets each named one to 1, skips the unnamed one and leaves out
    // its own code. The link reaches Lamp's second declared port, which is the third argument
    // after enable, so the two before it are None.
    EXPECT_EQ(_render_non_logic_block(2, project, rendered, script, CHECK),
              "async def I():\n" + head("init") +
                  "    # Инициализационный блок: импульс 1 на всех выходах out_N\n"
                  "    out_1 = 1\n    out_2 = 1\n"
                  "    # Автосвязи: вызов следующих блоков\n    await Lamp(None, None, out_1)\n");
    // Without outputs there is nothing to pulse, and the block's code is rendered instead, its
    // leading tab removed like that of other user code.
    EXPECT_EQ(_render_non_logic_block(3, project, rendered, script, CHECK),
              "async def J():\n" + head("init") +
                  "    # Инициализационный блок: импульс 1 на всех выходах out_N\n    boot()\n");
    // With no code there is still a body of pass. This node declares no inputs, and its signature
    // has no enable.
    EXPECT_EQ(_render_non_logic_block(4, project, rendered, script, CHECK),
              "async def K():\n" + head("connection") +
                  "    # Блок подключения (TCP/UDP/WebSocket/SSH/COM)\n    pass\n");
    // A module block that reaches the renderer unexpanded gets an empty body; its code is not
    // rendered.
    EXPECT_EQ(_render_non_logic_block(5, project, rendered, script, CHECK),
              "async def M(enable, in_1):\n" + head("module") + "    pass\n");
}

TEST(PlayerCodegen, CodeThatDoesNotCompileStaysAsComments) {
    Project project;
    // Some entries are plain syntax errors, others fail only for their place or target. The match
    // statement is newer than the device's grammar. Python restarts its indentation count at a
    // form feed, so the import after it would leave the function. A NUL cannot stand in Python
    // source, and its string needs the explicit length 3. The last entry fails because the
    // function is async: one that yields may not return a value.
    const std::vector<std::string> codes = {"def (",
                                            "nonlocal x",
                                            "match x:\n    case 1:\n        pass",
                                            "'''",
                                            "pass\n\x0cimport os",
                                            "global enable",
                                            "x = 1 \\",
                                            std::string("a\0b", 3),
                                            "if x:\n\tpass\n        pass",
                                            "return 1\nyield 2"};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // The blocks share the title "B", so the functions must be told apart by their generated
        // suffixes.
        project.nodes.push_back(
            make_node("n" + std::to_string(i), "B", "custom", {}, {}, codes[i]));
    }
    const std::string body = generate_project_script(project, EmptyModuleStore(), CHECK);
    // The body carries no header and no later templates, so the preamble is the only template
    // expected around the functions.
    EXPECT_EQ(script_shape(body, {PlayerTemplates::load().preamble}, codes.size()), "");
    // The text stays readable, with its relative indent kept behind the # signs. The pass after it
    // is needed because comments alone do not make a function body.
    EXPECT_NE(body.find("    # match x:\n    #     case 1:\n    #         pass\n    pass\n"),
              std::string::npos);
    // The NUL is written as the four characters \x00, since a raw one would break the source even
    // inside a comment.
    EXPECT_NE(body.find("    # a\\x00b\n    pass\n"), std::string::npos);
    EXPECT_EQ(body.find("\n    import os"), std::string::npos);
}

TEST(PlayerCodegen, HeaderAndOneExpansion) {
    test_support::MemoryModuleStore store;
    // The module has an input node, one working block titled Inner and an output node. Expansion
    // should bring Inner into the script as a function of its own.
    store.put("Twice", Json::parse(R"({"nodes": [
        {"id": "i", "params": {"module_role": "module_inputs"}, "inputs": ["enable", "in_1"], "outputs": ["", "out_1"]},
        {"id": "w", "title": "Inner", "inputs": ["in_1"], "outputs": ["out_1"]},
        {"id": "o", "params": {"module_role": "module_outputs"}, "inputs": ["enable", "in_1"], "outputs": ["out_1"]}],
      "links": [{"id": "a", "source_node_id": "i", "source_port": "out_1", "target_node_id": "w", "target_port": "in_1"},
                {"id": "b", "source_node_id": "w", "source_port": "out_1", "target_node_id": "o", "target_port": "in_1"}]})"));
    Project project;
    project.name = "Проект";
    // The title, code and parameters imitate the header's assignment. Block functions stand before
    // the header in the script, so any copy left readable would be found first. The parameter name
    // x_ORVS_PROJECT_B64 matters because the pattern below is not anchored and could match in the
    // middle of a longer name.
    project.nodes = {make_node("s", "_ORVS_PROJECT_B64 = \"AAAA\"", "custom", {}, {"out_1"},
                               "x = '_ORVS_PROJECT_B64 = \"BBBB\"'"),
                     make_node("p", "P", "logic", {}, {}, "y = 1",
                               Json{{"x_ORVS_PROJECT_B64", "\"it's\""},
                                    {"q", "'_ORVS_PROJECT_B64 =\\t\"CCCC\"'"}}),
                     make_node("m", "Модуль", "module", {"enable", "in_1"}, {"", "out_1"}, "",
                               Json{{"module_name", "Twice"}})};
    project.links = {make_link("l", "s", "out_1", "m", "in_1")};

    const std::string script = generate_device_deploy_script(project, store, CHECK, Language::EN);
    // This must be checked before the next line, whose own expansion reads from the same store.
    EXPECT_EQ(store.project_loads, 1);  // one expansion serves body and JSON
    const Project expanded = expand_project_modules(project, store);
    const std::string json = py::json_dumps_compact(expanded.to_dict());

    // the reader's pattern: the first occurrence in the file is the header's line
    std::smatch m;
    // The search stops at the first match, so decoding that match proves both the order and the
    // content.
    ASSERT_TRUE(std::regex_search(script, m, std::regex("_ORVS_PROJECT_B64\\s*=\\s*\"([^\"]+)\"")));
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(m[1])).toStdString(), json);
    // The newlines at both ends make this a whole line, which an imitation inside a string or
    // comment cannot satisfy.
    const std::string line1 = "\n_ORVS_PROJECT_B64 = \"" + base64_encode(json) + "\"\n";
    const std::size_t at = script.find(line1);
    ASSERT_NE(at, std::string::npos);
    const std::size_t line2 = at + line1.size();
    // 27 is the length of the expected text, up to and including the opening quote. The value
    // after it is long and is decoded separately below.
    EXPECT_EQ(script.compare(line2, 27, "_LIGHT_RUNTIME_ZLIB_B64 = \""), 0);
    const std::size_t line3 = script.find('\n', line2) + 1;
    // Here too 27 covers the whole text: 25 characters of assignment and two newlines.
    EXPECT_EQ(script.substr(line3, 27), "_ORVS_LOG_LANGUAGE = \"en\"\n\n");
    // Together with the next check this fixes the ending at exactly two newlines: the last two
    // characters are newlines and the one before them is not.
    EXPECT_EQ(script.substr(script.size() - 2), "\n\n");
    EXPECT_NE(script.substr(script.size() - 3, 1), "\n");
    EXPECT_NE(script.find("\nasync def Inner("), std::string::npos);  // the expanded block

    // the engine text: level-9 zlib of the bundle, as Python reads it back
    const std::size_t start = line2 + 27;
    // Base64 contains no quote, so the next quote ends the value.
    const std::string engine_b64 = script.substr(start, script.find('"', start) - start);
    pyb::gil_scoped_acquire gil;
    pyb::dict scope;
    scope["data"] = engine_b64;
    // With validate=True Python raises an error on characters outside the base64 alphabet, which
    // it would otherwise drop without notice.
    const std::string engine = pyb::eval(
                                   "__import__('zlib').decompress(__import__('base64')."
                                   "b64decode(data, validate=True)).decode('utf-8')",
                                   scope)
                                   .cast<std::string>();
    EXPECT_EQ(engine, assemble_standalone_runtime_source());
    // The setting is case-sensitive: "EN" in capitals is not taken as English, so the header must
    // not say "en".
    EXPECT_EQ(generate_device_deploy_script(project, store, CHECK, language_from_setting("EN"))
                  .find("_ORVS_LOG_LANGUAGE = \"en\""),
              std::string::npos);
}

TEST(PlayerCodegen, EveryScriptCompilesWithNothingOfABlockAtModuleLevel) {
    const PlayerTemplates templates = PlayerTemplates::load();
    // The list mixes blanks, keywords, names the script itself uses, a repeated title and one of
    // 10,000 characters. A form feed counts as a blank title.
    const std::vector<std::string> titles = {"",
                                             "class",
                                             "1st",
                                             "Лампа",
                                             "sys",
                                             "asyncio",
                                             "wait",
                                             "_DB",
                                             "__name__",
                                             "__builtins__",
                                             "str",
                                             "this",
                                             "None",
                                             "Lamp",
                                             "Lamp",
                                             "_ORVS_PROJECT_B64 = \"x\"",
                                             "a b",
                                             "\x0c",
                                             std::string(10000, 'a'),
                                             "_orvs_main",
                                             "async"};
    // "in_1" is listed twice and "in-1" maps to the same variable, which makes clashes within one
    // block frequent.
    const std::vector<std::string> ports = {"in-1", "in_1", "",      "class", "enable", "1",
                                            "this", "sys",  "Лампа", "a b",   "out_1",  "in_1"};
    const std::vector<Json> values = {"",
                                      "true",
                                      "-12",
                                      "3.50",
                                      "'x'",
                                      "1e3",
                                      "abc",
                                      "007",
                                      "'",
                                      "'a'b'",
                                      "\"x'",
                                      "'a\nb'",
                                      "'abc\\'",
                                      5,
                                      Json::array({1, 2}),
                                      nullptr,
                                      "'\\N{nope}'",
                                      "\"\"\"x\"\"\"",
                                      "'a'; import os; 'b'",
                                      "'\x0c'",
                                      "'\xe2\x80\xa8'"};
    // Some of these compile inside a function and some do not; the test does not say which, as
    // either way the script must compile and keep its shape.
    const std::vector<std::string> codes = {"",
                                            "pass",
                                            "\tx = 1",
                                            "    a = 1\n    b = 2",
                                            "x = 1\r\ny = 2",
                                            "a = 1\rimport os",
                                            "def (",
                                            "nonlocal x",
                                            "match x:\n    case 1:\n        pass",
                                            "'''",
                                            "x = '''\nabc\n'''",
                                            "pass\n\x0cimport os",
                                            "global in_1",
                                            "return 5",
                                            "yield 1",
                                            "await wait(1)",
                                            "import os\nos.getcwd()",
                                            "x = 1 \\",
                                            std::string(1, '\0'),
                                            "if True:\n\tpass\n        pass",
                                            "\xff\xfe",
                                            "\"\"\"",
                                            "x = (\n",
                                            ")",
                                            "try:\n    pass",
                                            "lambda: (yield)",
                                            "class A:\n    pass\n\x0cx = 1"};
    // "logic" is listed twice to come up more often. "weird" is no known type, and " Logic " tests
    // blanks and capitals around a known one.
    const std::vector<std::string> types = {"logic",      "logic",  "custom", "init",
                                            "connection", "module", "weird",  " Logic "};
    // The seed is fixed and the C++ standard defines the sequence of mt19937, so a failing round
    // can be repeated. Plain remainders are used below, whereas the standard distributions may
    // differ between libraries.
    std::mt19937 random(20261215);
    // Returns a copy of one entry. The list must not be empty, because the remainder divides by
    // its size.
    auto pick = [&](const auto& items) { return items[random() % items.size()]; };
    for (int round = 0; round < 1000; ++round) {
        Project project;
        // Zero to six blocks, so the empty project is covered too.
        const std::size_t count = random() % 7;
        for (std::size_t i = 0; i < count; ++i) {
            Node n;
            // Up to six nodes draw from eight ids, so duplicates occur and the names cannot rely
            // on unique ids.
            n.id = "n" + std::to_string(random() % 8);
            n.title = pick(titles);
            n.block_type = pick(types);
            for (std::size_t k = random() % 4; k > 0; --k) n.inputs.push_back(pick(ports));
            for (std::size_t k = random() % 4; k > 0; --k) n.outputs.push_back(pick(ports));
            // A port drawn twice overwrites its earlier value, so a node may end up with fewer
            // parameters than draws.
            for (std::size_t k = random() % 4; k > 0; --k) n.params[pick(ports)] = pick(values);
            // The stored port is drawn independently of the inputs and may name one the block does
            // not have.
            if (random() % 2) n.store_in_db.push_back(pick(ports));
            n.code = pick(codes);
            project.nodes.push_back(std::move(n));
        }
        for (std::size_t k = random() % 8; k > 0; --k) {
            // Node ids run from n0 to n7, so an endpoint n8 is a missing node, and other endpoints
            // may be missing as well. About one link in four is commented. The compiler chooses
            // the order in which these arguments draw their numbers, so the links of a round can
            // differ between compilers.
            project.links.push_back(make_link("w", "n" + std::to_string(random() % 9), pick(ports),
                                              "n" + std::to_string(random() % 9), pick(ports),
                                              random() % 4 == 0));
        }
        const std::string body = generate_project_script(project, EmptyModuleStore(), CHECK);
        // The store is empty, so module blocks are not expanded and the number of functions equals
        // the number of nodes. The assertion stops at the first failing round and prints its
        // script.
        ASSERT_EQ(script_shape(body, {templates.preamble}, project.nodes.size()), "")
            << "round " << round << "\n"
            << body;
    }
}

TEST(PlayerCodegen, WholeScriptsHoldTheTemplatesAndOneFunctionPerBlock) {
    const PlayerTemplates templates = PlayerTemplates::load();
    Project project;
    // Two titles collide with names of the script, and the last block's code is no valid Python,
    // so renaming and the fallback to comments are both exercised in a complete script.
    project.nodes = {make_node("s", "sys", "init", {}, {"out_1"}),
                     make_node("a", "Lamp", "logic", {"in_1"}, {"out_1"}, "\tctx.log('x')"),
                     make_node("b", "_orvs_main", "custom", {"in_1"}, {}, "'a'b'")};
    project.links = {make_link("1", "s", "out_1", "a", "in_1"),
                     make_link("2", "a", "out_1", "b", "in_1")};
    // The empty project shows that the templates fit together with no function between them.
    for (Project p : {Project(), project}) {
        const std::string script = generate_device_deploy_script(p, EmptyModuleStore(), CHECK);
        EXPECT_EQ(script_shape(script,
                               {templates.preamble, HEADER_STAND_IN, templates.debug_bridge,
                                templates.main_section},
                               p.nodes.size()),
                  "");
    }
}

TEST(PlayerCodegen, MissingTemplatesAndEngineFailWithTheirPath) {
    QTemporaryDir empty;
    const std::string root = empty.path().toStdString();
    // Both roots point at an empty directory, so loading the templates has to fail. The setting is
    // global and stays in force until it is reset below.
    set_storage_roots(StorageRoots{root, root});
    try {
        generate_project_script(Project(), EmptyModuleStore(), CHECK);
        // Reached only if nothing was thrown; without it a generator that succeeds here would pass
        // the test unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const PlayerScriptError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "player template missing or unreadable: " + root + "/player/preamble.py");
    }
    // The roots must be restored before the test ends, or later tests in the same process would
    // look for their templates in a directory that is deleted.
    set_storage_roots(std::nullopt);
    try {
        // The engine directory is passed directly, so this half does not depend on the storage
        // roots. The error names the file looked for, not just the directory.
        assemble_standalone_runtime_source(root + "/orvs_app");
        ADD_FAILURE() << "no error";
    } catch (const PlayerScriptError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "engine module missing: " + root + "/orvs_app/__init__.py");
    }
}
