/*
 * Checks libc::is_c_space for each of the 256 char values, first against the literal set of six
 * characters, then against std::isspace.
 */
#include "libc/gen/c_space.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>

namespace {

TEST(CSpace, TheSixCharactersOfTheCLocale)
{
    std::string spaces;
    // Counting upwards yields the matches in code order: tab (9) to carriage return (13), then
    // space (32).
    for (int c = -128; c < 128; ++c)
        if (libc::is_c_space(static_cast<char>(c)))
            spaces += static_cast<char>(c);
    EXPECT_EQ(spaces, "\t\n\v\f\r ");
}

TEST(CSpace, AgreesWithIsspaceInTheCLocale)
{
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(libc::is_c_space(static_cast<char>(c)), std::isspace(c) != 0);
    }
}

} // namespace
