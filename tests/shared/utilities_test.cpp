#include "shared/Utilities.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "support/TempDir.h"

namespace {

TEST(ParseIntTest, AcceptsOnlyWholeNumbersInIntRange) {
    const int kDefault = -777;
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"42", 42},
        {" 42", 42},
        {"+42", 42},
        {"-17", -17},
        {"0", 0},
        {"-0", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"42 ", kDefault},
        {"4x", kDefault},
        {"", kDefault},
        {" ", kDefault},
        {"-", kDefault},
        {"0x10", kDefault},
        {"2147483648", kDefault},
        {"-2147483649", kDefault},
        {"12345678901234567890", kDefault},
        {nullptr, kDefault},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseInt(c.text, kDefault), c.expected) << (c.text != nullptr ? c.text : "(null)");
    }
}

TEST(EnvironmentValueTest, CutsToBufferAndLeavesItAloneWhenUnset) {
    setenv("VQX_SHARED_TEST_VALUE", "abcdef", 1);
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_TRUE(getEnvironmentValue("VQX_SHARED_TEST_VALUE", small, sizeof small));
    EXPECT_STREQ(small, "abc");

    char whole[16];
    EXPECT_TRUE(getEnvironmentValue("VQX_SHARED_TEST_VALUE", whole, sizeof whole));
    EXPECT_STREQ(whole, "abcdef");

    EXPECT_TRUE(getEnvironmentValue("VQX_SHARED_TEST_VALUE", nullptr, 0));
    char untouched[4] = {'q', 'q', 'q', '\0'};
    EXPECT_TRUE(getEnvironmentValue("VQX_SHARED_TEST_VALUE", untouched, 0));
    EXPECT_STREQ(untouched, "qqq");

    unsetenv("VQX_SHARED_TEST_VALUE");
    EXPECT_FALSE(getEnvironmentValue("VQX_SHARED_TEST_VALUE", untouched, sizeof untouched));
    EXPECT_STREQ(untouched, "qqq");
}

class ReadTextFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string writeFile(const std::string& name, const std::string& content) { return dir_.write(name, content); }

    testsupport::TempDir dir_;
};

TEST_F(ReadTextFileTest, ReturnsTextUpToFirstNulAndEmptyOnAnyFailure) {
    EXPECT_EQ(readTextFile(writeFile("plain", "{\"a\": 1}\n").c_str()), "{\"a\": 1}\n");
    EXPECT_EQ(readTextFile(writeFile("empty", "").c_str()), "");
    EXPECT_EQ(readTextFile(writeFile("nul", std::string("ab\0cd", 5)).c_str()), "ab");
    EXPECT_EQ(readTextFile(dir_.path("missing").c_str()), "");
    EXPECT_EQ(readTextFile(dir_.path().c_str()), "");
    std::string large(300000, 'z');
    EXPECT_EQ(readTextFile(writeFile("large", large).c_str()), large);
}

TEST(SteadyMillisecondsTest, NeverGoesBackwards) {
    int64_t previous = steadyMilliseconds();
    for (int i = 0; i < 1000; ++i) {
        int64_t now = steadyMilliseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
