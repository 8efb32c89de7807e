/*
 * Runs idiomake with a table of argument lists and compares its exit status, standard output and
 * standard error. Arguments that parse end in status 3 with nothing printed; a bad option or a
 * missing argument ends in status 1 with a message and the usage text.
 */
#include "run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::bin_path;
using testsupport::run_program;

// Must stay above cases, whose initialiser copies it.
const std::string usage = "usage: idiomake [-c] [-f charmap] [-i sourcefile] name\n"
                          "       User definition of locales is NOT currently supported.\n";

struct idiomake_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

// In the cluster -cfmap, the letter f takes the rest, "map", as its argument. In "-f -c" the
// second word is the argument of -f and not an option.
const std::vector<idiomake_case> cases = {
    {"no arguments", {}, 3, ""},
    {"every option", {"-c", "-f", "map", "-i", "src", "name"}, 3, ""},
    {"glued arguments", {"-c", "-fmap", "-isrc", "name"}, 3, ""},
    {"cluster", {"-cfmap", "name"}, 3, ""},
    {"repeated options", {"-c", "-c", "-f", "a", "-f", "b", "-i", "x", "-i", "y"}, 3, ""},
    {"option as an argument", {"-f", "-c"}, 3, ""},
    {"long argument", {"-f", std::string(600, 'm'), "name"}, 3, ""},
    {"extra operands", {"a", "b", "c"}, 3, ""},
    {"double dash", {"--", "name"}, 3, ""},
    {"lone dash", {"-"}, 3, ""},
    {"invalid option", {"-z"}, 1, "illegal option -- z\n" + usage},
    {"invalid after valid", {"-c", "-f", "map", "-q", "name"}, 1, "illegal option -- q\n" + usage},
    {"missing charmap", {"-f"}, 1, "option requires an argument -- f\n" + usage},
    {"missing sourcefile", {"-c", "-i"}, 1, "option requires an argument -- i\n" + usage},
};

TEST(Idiomake, WhatAUserSees)
{
    for (const idiomake_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run_program({.program = bin_path("idiomake"), .args = c.args});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

} // namespace
