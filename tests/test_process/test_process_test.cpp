// testproc::runProgram: a child gets each argument exactly as given, with no
// shell to expand or split it, and its standard error goes where it is asked.
#include "test_process.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kChildExit = 3;

std::string withoutCarriageReturns(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

std::vector<std::string> echo(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{testproc::executablePath(), "--echo"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

TEST(RunProgram, EachArgumentArrivesAsGiven) {
    // Blanks, quotes and backslashes as the C runtime parses them, and what a
    // shell would expand or act on.
    const std::vector<std::string> arguments = {
        "plain",   "two words", "",          "a\"quote", "\"",        "back\\slash",    "trailing\\", "two\\\\",
        "\\\"",    "end\\ \\",  "tab\there", " lead",    "C:\\a b\\", "%PATH%",         "$HOME",      "'single'",
        "a|b>out", "x&&y;z`w`", "*",         "2>&1",     "-",         "--type=fx5u 12",
    };
    std::string expected;
    for (const std::string& a : arguments) expected += "[" + a + "]\n";
    std::string output;
    EXPECT_EQ(testproc::runProgram(echo(arguments), &output), kChildExit);
    EXPECT_EQ(withoutCarriageReturns(output), expected + "on standard error\n");
}

TEST(RunProgram, StandardErrorGoesBesideTheOutputIntoAFileOrNowhere) {
    std::string output;
    EXPECT_EQ(testproc::runProgram(echo({"x"}), &output, testproc::nullDevice()), kChildExit);
    EXPECT_EQ(withoutCarriageReturns(output), "[x]\n");
    const std::string file = "run_program_stderr.txt";
    output.clear();
    EXPECT_EQ(testproc::runProgram(echo({"y"}), &output, file), kChildExit);
    EXPECT_EQ(withoutCarriageReturns(output), "[y]\n");
    std::ifstream in(file, std::ios::binary);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(withoutCarriageReturns(written.str()), "on standard error\n");
    in.close();
    remove(file.c_str());
}

TEST(RunProgram, AProgramThatCannotStartGivesMinusOne) {
    std::string output;
    EXPECT_EQ(testproc::runProgram({testproc::executablePath() + ".missing"}, &output), -1);
    EXPECT_EQ(output, "");
    EXPECT_EQ(testproc::words("  --type fx5u   status "), (std::vector<std::string>{"--type", "fx5u", "status"}));
    EXPECT_TRUE(testproc::words(" ").empty());
}

}  // namespace

int main(int argc, char** argv) {
    // The child: its arguments one a line, then a line on standard error.
    if (argc >= 2 && strcmp(argv[1], "--echo") == 0) {
        for (int i = 2; i < argc; ++i) printf("[%s]\n", argv[i]);
        fflush(stdout);
        fputs("on standard error\n", stderr);
        return kChildExit;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
