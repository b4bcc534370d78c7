#include "platform/error/error.hpp"

#include <gtest/gtest.h>

namespace pellumbrax {
namespace {

TEST(ErrorChain, RendersOuterThenCauses) {
    try {
        try {
            try {
                throw Error("disk full");
            } catch (...) {
                rethrow_with("could not write the file");
            }
        } catch (...) {
            rethrow_with("could not save the project");
        }
    } catch (...) {
        EXPECT_EQ(error_chain(std::current_exception()),
                  "could not save the project: could not write the file: disk full");
    }
}

TEST(ErrorChain, SingleErrorAndNull) {
    EXPECT_EQ(error_chain(std::make_exception_ptr(Error("x"))), "x");
    EXPECT_EQ(error_chain(std::exception_ptr{}), "");
    EXPECT_EQ(error_chain(std::make_exception_ptr(42)), "unknown error");
}

TEST(Echoed, LongValuesAreCutOnACharacterBoundary) {
    const std::string exact(max_echoed, 'a');
    EXPECT_EQ(echoed("name"), "name");
    EXPECT_EQ(echoed(exact), exact);
    EXPECT_EQ(echoed(exact + "b"), exact + "\u2026");
    std::string letters;  // two bytes each: byte 64 starts a letter, byte 65 does not
    for (int i = 0; i < 40; ++i) letters += "ж";
    EXPECT_EQ(echoed(letters), letters.substr(0, 64) + "\u2026");
    EXPECT_EQ(echoed("x" + letters), "x" + letters.substr(0, 62) + "\u2026");
    EXPECT_EQ(echoed(std::string(10'000'000, 'z')).size(), max_echoed + 3);
}

}  // namespace
}  // namespace pellumbrax
