#include <kelm/orv_string.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(OrvString, BuildsCopiesAndJoins) {
    OrvString empty("");
    EXPECT_EQ(0, empty.length());
    EXPECT_STREQ("", static_cast<const char*>(empty));
    EXPECT_STREQ(".monitor", static_cast<const char*>(empty + ".monitor"));

    OrvString name("worker");
    OrvString copy(name);
    copy += ".monitor";
    EXPECT_STREQ("worker", static_cast<const char*>(name));
    EXPECT_STREQ("worker.monitor", static_cast<const char*>(copy));
    EXPECT_STREQ("workerCountMutex", static_cast<const char*>(name + "CountMutex"));
    EXPECT_STREQ("worker.event", static_cast<const char*>(name + OrvString(".event")));
    EXPECT_EQ(14, copy.length());
}

TEST(OrvString, AssignsItselfAndAppendsItself) {
    OrvString s("abc");
    const OrvString& alias = s;
    s = alias;
    EXPECT_STREQ("abc", static_cast<const char*>(s));
    s += alias;
    EXPECT_STREQ("abcabc", static_cast<const char*>(s));
}

TEST(OrvString, AppendsNumbers) {
    struct Case {
        int number;
        const char* text;
    } cases[] = {{0, "x0"}, {1, "x1"}, {999, "x999"}, {-42, "x-42"}, {2147483647, "x2147483647"},
                 {-2147483647 - 1, "x-2147483648"}};
    for (const Case& c : cases) {
        OrvString s("x");
        s += c.number;
        EXPECT_STREQ(c.text, static_cast<const char*>(s)) << c.number;
    }
}

TEST(OrvString, WritableBufferTakesTextUpToItsNul) {
    OrvString buffer(16, 32);
    EXPECT_GE(buffer.capacity(), 16);
    char* raw = buffer;
    std::memcpy(raw, "7/3/2024\0junk", 14);
    EXPECT_EQ(8, buffer.length());
    OrvString joined("at ");
    joined += buffer;
    joined += " ";
    EXPECT_STREQ("at 7/3/2024 ", static_cast<const char*>(joined));

    OrvString resized("");
    resized.resize(11);
    EXPECT_GE(resized.capacity(), 11);
    std::strcpy(static_cast<char*>(resized), "2024-07-03");
    EXPECT_TRUE(resized == "2024-07-03");
}

TEST(OrvString, ComparesWholeTexts) {
    struct Case {
        const char* left;
        const char* right;
        bool equal;
    } cases[] = {{"monitor", "monitor", true}, {"monitor", "mon", false}, {"mon", "monitor", false},
                 {"", "", true},               {"", "m", false},            {"m", "", false},
                 {"monitor", "monitoR", false}, {"worker.event", "worker.evenT", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " / " + c.right);
        const OrvString left(c.left);
        EXPECT_EQ(c.equal, left == c.right);
        EXPECT_EQ(!c.equal, left != c.right);
        EXPECT_EQ(c.equal, left == OrvString(c.right));
        EXPECT_EQ(!c.equal, left != OrvString(c.right));
        // The text on the left, from storage of its own: a comparison of
        // pointers would tell equal texts apart.
        const std::string right(c.right);
        EXPECT_EQ(c.equal, right.c_str() == left);
        EXPECT_EQ(!c.equal, right.c_str() != left);
    }
    EXPECT_TRUE("monitor" == OrvString("monitor"));
    EXPECT_FALSE("monitor" != OrvString("monitor"));
}

TEST(OrvGenericString, CopiesTheText) {
    OrvString source("line");
    OrvGenericString copy(source);
    source += " changed";
    EXPECT_STREQ("line", static_cast<char*>(copy));
    OrvGenericString empty(OrvString(""));
    EXPECT_STREQ("", static_cast<char*>(empty));
}
