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

}  // namespace
}  // namespace pellumbrax
