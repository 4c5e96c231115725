// The SHA-256 that turns object names into shared-memory names. The digest
// is part of the contract between processes and between library versions (a
// name must map to the same segment in every one of them), so it is pinned
// to the standard's test vectors and to the padding boundaries, where a
// hand-written digest goes wrong first. The Windows back end hands names to
// the system and has no digest: the suite skips there.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#ifndef _WIN32
#include <zarvo/platform/posix/names/named_object.h>
#include <zarvo/platform/posix/names/sha256.h>

#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
std::string hexDigest(const std::string& text) {
    uint8_t digest[32];
    zarvo_posix::sha256(text.data(), text.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}
#endif

TEST(Sha256, StandardVectorsAndPaddingBoundaries) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        // The one-block, two-block and long-message vectors of the standard.
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
         "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // 55 bytes: the length still fits the block; 56: it spills into a
        // second one; 63 and 64: around a whole block; 119 and 120 the same
        // one block later.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    for (const Case& c : cases) EXPECT_EQ(hexDigest(c.text), c.digest) << "length " << c.text.size();
#endif
}

// The whole mapping from a name to its segment, for one name per namespace
// form: a change here strands every process of an older version.
TEST(Sha256, NameToSegmentMappingIsFixed) {
#ifdef _WIN32
    GTEST_SKIP() << "names are the system's on this back end";
#else
    const std::string prefix = "/zarvo-" + std::to_string(geteuid()) + "-";
    const std::string local = prefix + "94eb64a2865597ed4c3779be89440a1bf330eb48e813f9726ea7043d47828dac";
    for (const char* name : {"abc", "Local\\abc"}) {
        std::string path;
        ASSERT_TRUE(zarvo_posix::namedObjectPath(name, path)) << name;
        EXPECT_EQ(path, local) << name;
    }
    std::string global;
    ASSERT_TRUE(zarvo_posix::namedObjectPath("Global\\abc", global));
    EXPECT_EQ(global, prefix + "494d6e946623d374b556d3c881bdad697c1ff166c22b6fb683f182939f39b898");
    EXPECT_NE(global, local);
#endif
}

}  // namespace
