// A Windows command line split into arguments as the C runtime splits it, and
// the arguments' block (QlVhdArgumentsUtf8, QlVhdFreeArguments).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlos_win/arguments.h"
#include "qlvhd/qlvhd_ops.h"

namespace {

struct Case {
    const char16_t *line;
    std::vector<std::u16string> arguments;
};

TEST(QlOsSplitCommandLine, SplitsAsTheCRuntimeDoes) {
    const Case cases[] = {
        {u"qlvhd.exe", {u"qlvhd.exe"}},
        {u"", {u""}},
        {u"qlvhd info a.vhd", {u"qlvhd", u"info", u"a.vhd"}},
        {u"  qlvhd", {u"", u"qlvhd"}},  // the name ends at the first blank, which leaves it empty
        {u"qlvhd \t info\t\ta.vhd  ", {u"qlvhd", u"info", u"a.vhd"}},
        {u"\"C:\\Program Files\\qlvhd.exe\" info", {u"C:\\Program Files\\qlvhd.exe", u"info"}},
        // The name's quotes escape nothing: a backslash before its closing quote stays.
        {u"\"C:\\tools\\\" x", {u"C:\\tools\\", u"x"}},
        {u"q create \"C:\\vms\\my disk.vhd\" 1G", {u"q", u"create", u"C:\\vms\\my disk.vhd", u"1G"}},
        {u"q C:\\vms\\base.vhd C:/vms/x.vhd", {u"q", u"C:\\vms\\base.vhd", u"C:/vms/x.vhd"}},
        {u"q a\\\\\\b", {u"q", u"a\\\\\\b"}},                  // backslashes before no quote stay
        {u"q a\\\\\"b c\"", {u"q", u"a\\b c"}},                // 2n and a quote: n, the quote groups
        {u"q a\\\\\\\"b", {u"q", u"a\\\"b"}},                  // 2n+1 and a quote: n and a quote
        {u"q \\\"x\\\"", {u"q", u"\"x\""}},
        {u"q \"a\"\"b\"", {u"q", u"a\"b"}},                    // "" inside quotes is a quote
        {u"q \"\" x", {u"q", u"", u"x"}},                      // an empty quoted word is a word
        {u"q ab\"c d\"e f", {u"q", u"abc de", u"f"}},          // quotes inside a word
        {u"q \"open", {u"q", u"open"}},                        // an unclosed quote ends at the end
        {u"q \"C:\\dir\\\\\" y", {u"q", u"C:\\dir\\", u"y"}},  // a folder with its trailing backslash
        {u"q d\u00efsk.vhd", {u"q", u"d\u00efsk.vhd"}},
    };
    for (const Case &c : cases) {
        const std::u16string line(c.line);
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        EXPECT_EQ(QlOsSplitCommandLine(c.line), c.arguments);
    }
    EXPECT_EQ(QlOsSplitCommandLine(nullptr), std::vector<std::u16string>{u""});
}

TEST(QlVhdArgumentsUtf8, CopiesTheArgumentsIntoOneBlock) {
    char program[] = "qlvhd";
    char name[] = "d\xc3\xafsk.vhd";
    char empty[] = "";
    char *argv[] = {program, name, empty, nullptr};
    int argc = 3;
    char **arguments = QlVhdArgumentsUtf8(&argc, argv);
    ASSERT_NE(arguments, nullptr);
    EXPECT_EQ(argc, 3);
    EXPECT_STREQ(arguments[0], "qlvhd");
    EXPECT_STREQ(arguments[1], "d\xc3\xafsk.vhd");
    EXPECT_STREQ(arguments[2], "");
    EXPECT_EQ(arguments[3], nullptr);
    EXPECT_NE(arguments[1], argv[1]);
    QlVhdFreeArguments(arguments);
    int none = 0;
    char **nothing = QlVhdArgumentsUtf8(&none, nullptr);
    ASSERT_NE(nothing, nullptr);
    EXPECT_EQ(nothing[0], nullptr);
    QlVhdFreeArguments(nothing);
    EXPECT_EQ(QlVhdArgumentsUtf8(nullptr, argv), nullptr);
}

}  // namespace
