// A stored project document walked without reading its cards: the header values, and for each
// card its text and the few facts the project list needs. The list reads projects through it, and
// a save compares the stored text with the new one card by card through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellumbrax::store {

struct DocumentOutline {
    std::string projectId, title, rootCardId;
    struct Card {
        std::string_view id;    // as written between its quotes; only ids without escapes
        std::string_view text;  // the card's whole object
        bool position = false, origin = false, edited = false;
    };
    std::vector<Card> cards;
    std::string_view head;  // the text up to the first card (or the empty list's "]")
    std::string_view tail;  // the text after the last card
};

// The outline of a document the strict reader would read as a project; none when anything is
// unusual (a repeated or missing key, an escaped key or card id, an array form, a value the
// reader refuses), which the full reading then judges.
std::optional<DocumentOutline> outline_document(std::string_view text);
// The outline of `from` with its views moved onto `to`, a copy of the same text.
DocumentOutline rebased(DocumentOutline outline, std::string_view from, std::string_view to);

// What the list shows of one card, read from its text: its layer icon and, when it is short
// enough to be a placeholder, its body. None when the card's text is unusual.
struct CardGlance {
    std::optional<std::string> layerIcon;
    std::optional<std::string> body;  // only bodies short enough to be a placeholder
};
std::optional<CardGlance> glance_card(std::string_view card_text);

}  // namespace pellumbrax::store
