// How a branch's card contexts are split into requests: the chosen card alone, then up to eight
// in order, each request within its byte budget.
#include <gtest/gtest.h>

#include "app/generation/regenerate.hpp"
#include "platform/error/error.hpp"

namespace pellumbrax::app::generation {
namespace {

using Batches = std::vector<std::vector<std::size_t>>;

TEST(PlanBatches, SplitsBySizeCountAndTheChosenCard) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        Batches expected;
    };
    const std::vector<Case> cases = {
        {"one card", {100}, {{0}}},
        {"card and two children", {100, 100, 100}, {{0}, {1, 2}}},
        {"ten small cards", std::vector<std::size_t>(10, 100), {{0}, {1, 2, 3, 4, 5, 6, 7, 8}, {9}}},
        {"two large children", {100, 20'000, 20'000, 100}, {{0}, {1}, {2, 3}}},
        {"one card just fits", {32'755, 32'755}, {{0}, {1}}},
        // 12 + (16'377 + 1) * 2 = 32'768 exactly.
        {"a full batch", {10, 16'377, 16'377, 16'378}, {{0}, {1, 2}, {3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_batches(c.sizes), c.expected) << c.name;
}

TEST(PlanBatches, RefusesAContextThatCannotFitAlone) {
    for (const std::vector<std::size_t>& sizes :
         {std::vector<std::size_t>{32'756}, std::vector<std::size_t>{10, 10, 40'000}}) {
        try {
            plan_batches(sizes);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Контекст карточки превышает лимит");
        }
    }
}

}  // namespace
}  // namespace pellumbrax::app::generation
