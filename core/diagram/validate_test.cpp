// A diagram edit whose result breaks the document schema or the graph rules is refused as a whole.
#include <gtest/gtest.h>

#include "core/diagram/diagram_edit.hpp"
#include "core/model/fingerprint.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::diagram {
namespace {

Project two_cards() { return testing::map_of({testing::card("a", "A", "[b](card:b)"), testing::card("b", "B", "")}); }

TEST(ApplyDiagramValidation, AnEditThatBreaksTheProjectRulesChangesNothing) {
    const struct {
        const char* edit;
        const char* message;
    } cases[] = {
        {R"({"positions":{"b":{"x":200001,"y":0}}})",
         "Некорректная карта (/cards/1/position/x): 200001 is greater than the maximum of 200000"},
        {R"j({"cards":[{"id":"b","body":"see [gone](card:gone)"}]})j",
         "Карточка b ссылается на отсутствующую карточку gone"},
    };
    for (const auto& c : cases) {
        Project p = two_cards();
        const std::string before = model::fingerprint(p);
        try {
            apply_diagram(p, DiagramEdit::deserialize(json::parse(c.edit)));
            ADD_FAILURE() << "accepted: " << c.edit;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.edit;
        }
        EXPECT_EQ(model::fingerprint(p), before) << c.edit;
    }
}

}  // namespace
}  // namespace pellumbrax::diagram
