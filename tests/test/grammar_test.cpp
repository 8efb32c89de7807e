// The general grammar of five or more arguments: what is a syntax error, how
// operators bind, how deep an expression may nest, and the chains of simple
// terms that are read without the stacks, however they end.
#include "test_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace test_test;

std::vector<std::string> repeated(const std::string &arg, int count)
{
    return std::vector<std::string>(static_cast<size_t>(count), arg);
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> result;
    for (const auto &part : parts)
        result.insert(result.end(), part.begin(), part.end());
    return result;
}

// "a -o ( a -o ( ... a ) )" with `count` operators, each nested deeper than
// the one before, so none is reduced before the last operand.
std::vector<std::string> nested_or(int count)
{
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.insert(args.end(), {"a", "-o", "("});
    args.push_back("a");
    return joined({args, repeated(")", count)});
}

std::vector<std::string> in_parentheses(int depth, const std::vector<std::string> &inner)
{
    return joined({repeated("(", depth), inner, repeated(")", depth)});
}

TEST(TestGrammar, Syntax)
{
    file_fixture f;
    f.check({
        {"unclosed parenthesis", {"(", "x"}, 2, syntax_error},
        {"unopened parenthesis", {"x", ")"}, 2, syntax_error},
        {"empty parentheses", {"(", ")"}, 2, syntax_error},
        {"one parenthesis too many", {"(", "x", ")", ")"}, 2, syntax_error},
        {"operator without right operand", {"x", "-a"}, 2, syntax_error},
        {"parenthesis where an operator belongs", {"x", "(", "y"}, 2, syntax_error},
        {"open at the end", {"x", "-a", "(", "y"}, 2, syntax_error},
        {"unary operator at the end", {"x", "-a", "y", "-o", "-n"}, 0, ""},
        {"unary spelling as last operand", {"(", "", ")", "-o", "-f"}, 0, ""},
        {"closing parenthesis as operand", {"(", "-n", ")", ")"}, 0, ""},
        {"binary spelling as operand", {"(", "-a", "=", "-a", ")"}, 0, ""},
        {"nested parentheses", {"(", "(", "x", ")", "-a", "(", "y", ")", ")"}, 0, ""},
        {"unary chain on the text 0", {"!", "-z", "-n", "", "-a", "x"}, 0, ""},
        {"unary on a converted number", {"-f", "-n", "abc"}, 0, ""},
        {"unary on a false boolean", {"-f", "-z", "x"}, 1, ""},
    });
}

TEST(TestGrammar, Precedence)
{
    file_fixture f;
    f.check({
        {"unary binds tightest", {"-n", "abc", "-eq", "3"}, 0, ""},
        {"length as text", {"-n", "abc", "=", "3"}, 0, ""},
        {"length compared", {"-n", "abc", "-eq", "4"}, 1, ""},
        {"zero length as text", {"-n", "", "=", "0"}, 0, ""},
        {"true boolean as text", {"-z", "", "=", "true"}, 0, ""},
        {"false boolean as text", {"(", "-z", "x", "=", "", ")"}, 0, ""},
        {"bang looser than =", {"!", "a", "=", "b", "-a", "x"}, 0, ""},
        {"bang tighter than -a", {"(", "!", "", "-a", "", ")"}, 1, ""},
        {"-a tighter than -o", {"x", "-o", "y", "-a", ""}, 0, ""},
        {"-a before -o", {"", "-a", "x", "-o", "y"}, 0, ""},
        {"parentheses override", {"(", "x", "-o", "y", ")", "-a", ""}, 1, ""},
        {"equal priorities group from the left", {"a", "=", "a", "=", "true"}, 0, ""},
        {"comparison result compared", {"1", "-eq", "1", "=", "true"}, 0, ""},
        {"integers in parentheses", {"(", "3", "-le", "3", ")"}, 0, ""},
        {"integers in parentheses, false", {"(", "4", "-le", "3", ")"}, 1, ""},
    });
}

TEST(TestGrammar, NestingLimits)
{
    file_fixture f;
    std::vector<std::string> x_eq_x = {"x", "=", "x"};
    f.check({
        {"twelve negations", joined({repeated("!", 12), {"x"}}), 0, ""},
        {"eleven negations", joined({repeated("!", 11), {"x"}}), 1, ""},
        {"thirteen negations", joined({repeated("!", 13), {"x"}}), 2, too_complex},
        {"twelve negations and a comparison", joined({repeated("!", 12), x_eq_x}), 2, too_complex},
        {"eleven negations and a comparison", joined({repeated("!", 11), x_eq_x}), 1, ""},
        {"reductions come first", joined({repeated("!", 12), {"x", "-o", "y"}}), 0, ""},
        {"twelve binary operators", nested_or(12), 0, ""},
        {"thirteen binary operators", nested_or(13), 2, too_complex},
        // Priorities are 16-bit: the 2048th open parenthesis no longer fits.
        {"deepest unary operator", in_parentheses(2047, {"-n", "x"}), 0, ""},
        {"unary operator too deep", in_parentheses(2048, {"-n", "x"}), 2, too_complex},
        {"deepest binary operator", in_parentheses(2047, x_eq_x), 0, ""},
        {"binary operator too deep", in_parentheses(2048, x_eq_x), 2, too_complex},
        {"deep operand alone", in_parentheses(5000, {"x"}), 0, ""},
    });
}

// Chains of simple terms joined by "-a" and "-o", and what ends such a chain
// partway: a "(", a "!", an operand spelled as an operator, a comparison of a
// term's result. Each ends as the grammar reads it, whatever came before.
// reg is older than full.
TEST(TestGrammar, ChainsOfSimpleTerms)
{
    file_fixture f;
    std::vector<std::string> long_chain = {"-n", "x"};
    for (int i = 0; i < 30; ++i)
        long_chain.insert(long_chain.end(), {"-a", "-n", "x"});
    std::vector<std::string> long_false_chain = long_chain;
    long_false_chain.back() = "";
    const std::vector<test_case> cases = {
        {"file tests", {"-f", "full", "-a", "-d", "dir", "-a", "x"}, 0, ""},
        {"a false file test", {"-f", "full", "-a", "-f", "dir", "-a", "x"}, 1, ""},
        {"file comparisons", {"full", "-nt", "reg", "-a", "reg", "-ot", "full"}, 0, ""},
        {"a false file comparison", {"full", "-nt", "reg", "-a", "full", "-ot", "reg"}, 1, ""},
        // "-a" binds tighter than "-o".
        {"-a then -o", {"", "-a", "x", "-o", "y"}, 0, ""},
        {"-o then -a, left holds", {"x", "-o", "", "-a", ""}, 0, ""},
        {"-o then -a, left fails", {"", "-o", "x", "-a", ""}, 1, ""},
        {"-o chain", {"", "-o", "", "-o", "", "-o", "x"}, 0, ""},
        {"-a chain", {"x", "-a", "x", "-a", "x", "-a", ""}, 1, ""},
        {"a unary operator last is an operand", {"x", "-a", "x", "-a", "-f"}, 0, ""},
        // Spellings of operators as operands where no operator can stand.
        {"-nt compared with -nt", {"-nt", "-nt", "-nt", "-a", "x"}, 1, ""},
        {"spellings compared", {"-a", "=", "-a", "-a", "-o", "!=", "-nt"}, 0, ""},
        {"-a as an operand", {"x", "-a", "-a", "-a", "y"}, 0, ""},
        {"-f as an operand of -f", {"-f", "-a", "-f", "-a", "x"}, 2, syntax_error},
        {"two operands", {"x", "y", "-a", "z"}, 2, syntax_error},
        {"unopened parenthesis", {"x", "-a", "y", ")"}, 2, syntax_error},
        {"-a at the end", {"x", "-a", "y", "-a"}, 2, syntax_error},
        // A "(" or "!" partway, after a "-o" whose left side holds or not.
        {"! after -a", {"x", "-a", "!", "", "-a", "y"}, 0, ""},
        {"! then -o", {"x", "-a", "!", "x", "-o", ""}, 1, ""},
        {"! after a failed -o", {"", "-o", "!", "x", "-o", "y"}, 0, ""},
        {"! after -o and -a, left holds", {"x", "-o", "", "-a", "!", ""}, 0, ""},
        {"! after -o and -a, left fails", {"", "-o", "x", "-a", "!", "x"}, 1, ""},
        {"group after -o and -a, left holds", {"x", "-o", "y", "-a", "(", "", ")"}, 0, ""},
        {"group after -o and -a, left fails", {"", "-o", "y", "-a", "(", "", ")"}, 1, ""},
        {"group first", {"(", "x", ")", "-a", "y"}, 0, ""},
        // A term's result compared: "-f" of a directory is false, whose text
        // is empty; a comparison's result is compared again.
        {"file test's result compared", {"-f", "full", "-a", "-f", "dir", "=", ""}, 0, ""},
        {"comparison's result compared", {"y", "-a", "x", "=", "x", "=", ""}, 1, ""},
        {"file test of a result", {"-f", "-d", "dir", "-a", "x"}, 1, ""},
        // The operands of a term that cannot change the result are still
        // converted.
        {"skipped after a false -a",
         {"1", "-eq", "2", "-a", "x", "-eq", "1"},
         2,
         "x: expected integer\n"},
        {"skipped after a true -o",
         {"1", "-eq", "1", "-o", "1", "-eq", "y", "-a", "x"},
         2,
         "y: expected integer\n"},
        {"right operand read first",
         {"x", "-a", "2", "-lt", "z", "-o", "w", "-lt", "1"},
         2,
         "z: expected integer\n"},
        // Longer chains than the operator stack holds, which needs none.
        {"long chain", long_chain, 0, ""},
        {"long false chain", long_false_chain, 1, ""},
    };
    f.check(cases);
}

} // namespace
